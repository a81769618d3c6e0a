// Whole-process benchmark of the site backup writer against the usual
// command-line peers on one seeded tree shaped like a host's sites: about
// 400 MB in ~4,800 directories (20,000 code-like text files of 1-20 KB in 40
// site-like subtrees, ten compressible text dumps and ten random files of
// 7-10 MB). Warm cache, median of three runs each.
//
//   build/bench/backup_bench [TREE_DIR] [OUT_DIR]
//
// The tree is generated once (a marker file records the seed) and reused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "files/site_backup.h"
#include "files/tar_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Creates a seeded tree if its marker is missing, then packs it into a compressed tar with the
// in-process writer, with tar and, where installed, with tar through pigz. Ours and Peer both
// return an Outcome, Median runs either of them three times, and main collects the chosen runs as
// rows and prints them relative to plain tar. The generator's helpers share one random stream, so
// a change in the number or order of draws alters whatever is generated afterwards.
constexpr uint64_t kSeed = 20261216;

const char* kKeywords[] = {"function", "return", "if",     "else",   "for",    "while",  "const",
                           "let",      "class",  "public", "static", "import", "export", "new",
                           "this",     "null",   "true",   "false",  "echo",   "array",  "foreach"};

// Joins one to three syllables and, one time in four, a number below 1000: "get", "user" and 42
// give "getuser42". It yields letters and digits without an underscore, which the file names in
// Generate rely on.
std::string Word(std::mt19937_64& rng) {
  static const char* kSyll[] = {"get",  "set",  "user", "post", "item", "data", "conf", "load",
                                "save", "page", "view", "list", "node", "path", "file", "name",
                                "id",   "tmp",  "val",  "key",  "map",  "res",  "req",  "db"};
  std::string w;
  int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) w += kSyll[rng() % std::size(kSyll)];
  if (rng() % 4 == 0) w += std::to_string(rng() % 1000);
  return w;
}

std::string CodeText(std::mt19937_64& rng, size_t size) {
  std::string s;
  // The extra 200 bytes leave room for the last line to overshoot size before resize cuts it.
  s.reserve(size + 200);
  int depth = 0;
  while (s.size() < size) {
    s.append(static_cast<size_t>(depth) * 4, ' ');
    int kind = static_cast<int>(rng() % 6);
    // Kind 0 opens a block and kind 1 closes one, but only while depth stays within 0 to 5. At
    // either limit the draw falls through to a plain statement, so a 1 at depth 0 can't drive the
    // indent negative.
    if (kind == 0 && depth < 5) {
      s += fmt::format("{} {}({}, ${}) {{\n", kKeywords[rng() % std::size(kKeywords)], Word(rng),
                       Word(rng), Word(rng));
      ++depth;
    } else if (kind == 1 && depth > 0) {
      s += "}\n";
      --depth;
    } else {
      s += fmt::format("${} = {}->{}(\"{}\", {}); // {} {}\n", Word(rng), Word(rng), Word(rng),
                       Word(rng), rng() % 100000, Word(rng), Word(rng));
    }
  }
  s.resize(size);
  return s;
}

std::string DumpText(std::mt19937_64& rng, size_t size) {
  std::string s;
  s.reserve(size + 200);
  // Rows share one shape and differ in their values, which makes the dump highly compressible.
  // Days stop at 28 so that the date is valid in whichever month is drawn.
  while (s.size() < size)
    s += fmt::format(
        "INSERT INTO `{}` VALUES ({},'{}','{}@{}.test',{},'2024-{:02}-{:02} {:02}:{:02}:{:02}');\n",
        Word(rng), rng() % 10000000, Word(rng), Word(rng), Word(rng), rng() % 100000,
        1 + rng() % 12, 1 + rng() % 28, rng() % 24, rng() % 60, rng() % 60);
  s.resize(size);
  return s;
}

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Deletes root first, so it must be a directory the benchmark may own.
void Generate(const fs::path& root) {
  std::mt19937_64 rng(kSeed);
  fs::remove_all(root);
  std::vector<fs::path> dirs;
  for (int site = 0; site < 40; ++site) {
    fs::path base = root / fmt::format("site{:02}.test", site) / "public_html";
    dirs.push_back(base);
    // 7 top-level directories of 16 subdirectories each: ~120 per site.
    for (int top = 0; top < 7; ++top) {
      fs::path t = base / fmt::format("{}{}", Word(rng), top);
      dirs.push_back(t);
      // A site gets its base, 7 top directories and 7 x 16 = 112 below them, 120 in total. The
      // number at the end keeps most siblings apart when Word repeats itself, and
      // create_directories accepts a name that still occurs twice.
      for (int sub = 1; sub <= 16; ++sub) dirs.push_back(t / fmt::format("{}{}", Word(rng), sub));
    }
  }
  for (auto& d : dirs) fs::create_directories(d);
  for (int i = 0; i < 20000; ++i) {
    const fs::path& d = dirs[rng() % dirs.size()];
    size_t size = 1024 + rng() % (19 * 1024);
    // The index after the underscore makes the name unique, so no file overwrites another even if
    // directory and word are drawn again.
    WriteFile(d / fmt::format("{}_{}.php", Word(rng), i), CodeText(rng, size));
  }
  for (int i = 0; i < 20; ++i) {
    size_t size = (7u << 20) + rng() % (3u << 20);
    // Doubling i puts the big files on the even sites, one per site: dumps 0 to 9 in site00 to
    // site18, random files 10 to 19 in site20 to site38.
    fs::path d = root / fmt::format("site{:02}.test", i * 2) / "public_html";
    if (i < 10) {
      WriteFile(d / fmt::format("dump{}.sql", i), DumpText(rng, size));
    } else {
      std::string bytes(size, '\0');
      // Copies 8 random bytes per draw. Up to 7 bytes at the end stay zero: a size of 7,340,035
      // leaves 3.
      for (size_t j = 0; j + 8 <= size; j += 8) {
        uint64_t v = rng();
        std::memcpy(bytes.data() + j, &v, 8);
      }
      WriteFile(d / fmt::format("media{}.bin", i), bytes);
    }
  }
  // Written last, so an interrupted generation leaves no marker and the next run starts over. The
  // marker lies inside the tree and is therefore counted and archived: 20,000 + 20 + 1 files.
  WriteFile(root / ".seed", std::to_string(kSeed));
}

// Adds to the two counters without resetting them, so the caller must pass them in as zero. Root
// itself isn't counted as a directory.
uint64_t TreeBytes(const fs::path& root, size_t* dirs, size_t* files) {
  uint64_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory()) ++*dirs;
    if (e.is_regular_file()) {
      ++*files;
      total += e.file_size();
    }
  }
  return total;
}

// The defaults describe a failed run, which lets Ours return an empty Outcome when it can't open
// its files.
struct Outcome {
  double seconds = 0;
  uint64_t bytes = 0;
  bool ok = false;
};

Outcome Ours(const fs::path& root, const fs::path& out) {
  // Needed before the open below, because O_EXCL refuses an existing file.
  fs::remove(out);
  auto start = Clock::now();
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  tarnhold::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0 || !dir.valid()) return {};
  tarnhold::files::TarGzWriter tar(fd);
  tarnhold::files::OwnerNames names;
  bool output_failed = false;
  auto st =
      tarnhold::files::AddTreeToArchive(tar, dir.get(), root.native(), "", names, &output_failed);
  // Finish runs only if the whole tree was added, and its result replaces st, so ok covers both
  // steps. Finishing and closing are part of the measured time.
  if (st) st = tar.Finish();
  ::close(fd);
  Outcome o;
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  o.ok = static_cast<bool>(st);
  if (!st) std::fprintf(stderr, "ours: %s\n", st.error().Message().c_str());
  o.bytes = fs::file_size(out);
  return o;
}

Outcome Peer(const std::string& cmd, const fs::path& out) {
  fs::remove(out);
  auto start = Clock::now();
  int rc = std::system(cmd.c_str());
  Outcome o;
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  o.ok = rc == 0;
  // file_size throws if the file is missing, so it is asked only after the command succeeded.
  o.bytes = o.ok ? fs::file_size(out) : 0;
  return o;
}

// Returns the middle run as a whole, so its time, size and ok flag belong together: 2.1, 1.9 and
// 2.4 s give the 2.1 s run.
Outcome Median(const std::function<Outcome()>& run) {
  std::vector<Outcome> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(run());
  std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; });
  return runs[1];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path tree = argc > 1 ? argv[1] : "/tmp/tarnhold-bench/tree";
  fs::path out_dir = argc > 2 ? argv[2] : "/tmp/tarnhold-bench/out";
  fs::create_directories(out_dir);
  // Tests that the marker exists, not what it holds, so a changed generator shows only after the
  // old tree is deleted.
  if (!fs::exists(tree / ".seed")) {
    std::printf("generating %s ...\n", tree.c_str());
    Generate(tree);
  }
  size_t dirs = 0, files = 0;
  uint64_t input = TreeBytes(tree, &dirs, &files);
  std::printf("tree: %.1f MB in %zu files, %zu directories; %u cores\n", input / 1e6, files, dirs,
              std::thread::hardware_concurrency());
  // Warm the page cache.
  (void)std::system(fmt::format("tar -cf - -C {} . | cat > /dev/null", tree.string()).c_str());

  struct Row {
    std::string name;
    Outcome o;
  };
  std::vector<Row> rows;
  // The order of the rows matters: the code below takes rows[0] as ours, rows[1] as tar and
  // rows[2], if present, as pigz.
  rows.push_back(
      {"ours (parallel gzip)", Median([&] { return Ours(tree, out_dir / "ours.tar.gz"); })});
  rows.push_back({"tar -czf", Median([&] {
                    return Peer(fmt::format("tar -czf {} -C {} .",
                                            (out_dir / "tar.tar.gz").string(), tree.string()),
                                out_dir / "tar.tar.gz");
                  })});
  if (std::system("command -v pigz >/dev/null 2>&1") == 0)
    rows.push_back({"tar -I pigz -cf", Median([&] {
                      return Peer(fmt::format("tar -I pigz -cf {} -C {} .",
                                              (out_dir / "pigz.tar.gz").string(), tree.string()),
                                  out_dir / "pigz.tar.gz");
                    })});
  // Taken after the last push_back, since a growing vector would move its rows and leave the
  // reference dangling.
  const Outcome& base = rows[1].o;
  std::printf("%-22s %9s %9s %14s %12s %12s\n", "writer", "seconds", "MB/s", "bytes",
              "speed vs tar", "size vs tar");
  // MB/s is input read, not archive written. If tar takes 10 s and ours 2.5 s, ours shows 4.00x; a
  // size below 1 means smaller than tar's archive.
  for (auto& r : rows)
    std::printf("%-22s %9.2f %9.1f %14llu %11.2fx %11.3fx%s\n", r.name.c_str(), r.o.seconds,
                input / 1e6 / r.o.seconds, static_cast<unsigned long long>(r.o.bytes),
                base.seconds / r.o.seconds, static_cast<double>(r.o.bytes) / base.bytes,
                r.o.ok ? "" : "  (failed)");
  if (rows.size() > 2)
    std::printf("ours vs tar -I pigz: %.2fx faster\n", rows[2].o.seconds / rows[0].o.seconds);
  return 0;
}
