// Zip archives of a generated site tree, whole process against whole
// process: the agent's zip writer (entries deflated in parallel on the
// shared compression pool) against `zip -r -q`, warm cache, median of three.
//
//   build/bench/archive_bench [TREE_DIR] [SCALE]
//   build/bench/archive_bench place SRC_DIR DST_DIR [MIB]
//
// The tree (seeded, so every run sees the same bytes) is about 400 MB at
// scale 1: 40 site-like subtrees in ~4,800 directories holding 20,000
// code-like text files of 1-20 KB, plus ten compressible text dumps and ten
// random files of 7-10 MB. It is generated once into TREE_DIR.
//
// "place" times the cross-file-system placement of an upload (a flushed
// copy through a temporary file, copy_file_range where the kernel allows it)
// against `cp` followed by `sync`, for a file of MIB mebibytes (1024).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/process.h"
#include "files/archive_writers.h"
#include "files/place.h"

namespace sfs = std::filesystem;
using namespace tarnhold;

namespace {

// Builds a reproducible site tree and times two ways of zipping it or, in place mode, two ways of
// copying a large file to another directory. Generate draws directories, sizes and contents from
// one random generator, so adding or reordering a draw changes the files that follow. main runs
// Ours once to warm the cache, then alternates Peer and Ours for three rounds and compares
// medians. A failed zip writer or child process ends the program with status 1 instead of yielding
// a number.
std::vector<std::string> Vocabulary(std::mt19937_64& rng) {
  static const char* kKeywords[] = {"function", "return", "if",     "else",   "for",    "const",
                                    "let",      "class",  "public", "static", "import", "from",
                                    "new",      "this",   "=>",     "{",      "}",      "(",
                                    ")",        ";",      "=",      "+",      "==",     "null"};
  std::vector<std::string> words(std::begin(kKeywords), std::end(kKeywords));
  for (int i = 0; i < 400; ++i) {
    std::string w;
    int len = 3 + static_cast<int>(rng() % 10);
    for (int j = 0; j < len; ++j) w += static_cast<char>('a' + rng() % 26);
    if (rng() % 3 == 0) w += "_" + std::to_string(rng() % 100);
    words.push_back(w);
  }
  return words;
}

// Adds lines of 3 to 11 words until size is reached, then cuts the overshoot, so the result has
// exactly size bytes and may stop inside a word. words must not be empty.
std::string CodeText(std::mt19937_64& rng, const std::vector<std::string>& words, size_t size) {
  std::string out;
  int indent = 0;
  while (out.size() < size) {
    out.append(static_cast<size_t>(indent) * 2, ' ');
    int n = 3 + static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) {
      // Skewed choice: a few words are common, as in real code.
      size_t k = static_cast<size_t>(std::pow(static_cast<double>(rng() % 10000) / 10000.0, 2.5) *
                                     static_cast<double>(words.size()));
      // The power 2.5 crowds picks towards the front of the list. With Vocabulary's 424 words, a
      // draw of 0.5 becomes 0.177 and gives index 74, so half the picks fall on the first 75 words
      // and about a third on the 24 keywords.
      out += words[std::min(k, words.size() - 1)];
      out += ' ';
    }
    if (rng() % 40 == 0) out += std::to_string(rng());
    out += '\n';
    if (rng() % 6 == 0) indent = std::min(indent + 1, 6);
    if (rng() % 6 == 0) indent = std::max(indent - 1, 0);
  }
  out.resize(size);
  return out;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

void Generate(const std::string& root, double scale) {
  // The marker is written last, so a tree whose generation was cut short is built again. Without
  // it whatever root holds is deleted, so root must be a directory given over to the benchmark.
  if (sfs::exists(root + "/.complete")) return;
  sfs::remove_all(root);
  std::mt19937_64 rng(20261215);
  auto words = Vocabulary(rng);
  const int kSites = 40;
  // The count includes the site directory itself, which is why the loop over d starts at 1. Scale
  // 0.5 gives 60 per site, and the lower bound of 1 keeps a tiny scale from producing an empty
  // tree.
  const int dirs_per_site = std::max(1, static_cast<int>(120 * scale));
  const int files = std::max(1, static_cast<int>(20000 * scale));
  std::vector<std::string> dirs;
  for (int s = 0; s < kSites; ++s) {
    std::string site = root + "/tree/site" + std::to_string(s);
    dirs.push_back(site);
    sfs::create_directories(site);
    for (int d = 1; d < dirs_per_site; ++d) {
      // Nest under an earlier directory of the same site.
      std::string parent = dirs[dirs.size() - 1 - rng() % std::min<size_t>(d, 8)];
      std::string dir = parent + "/d" + std::to_string(d);
      sfs::create_directories(dir);
      dirs.push_back(dir);
    }
  }
  for (int f = 0; f < files; ++f) {
    size_t size = 1024 + rng() % (19 * 1024);
    WriteFile(dirs[rng() % dirs.size()] + "/f" + std::to_string(f) + ".js",
              CodeText(rng, words, size));
  }
  int big = std::max(1, static_cast<int>(10 * scale));
  for (int b = 0; b < big; ++b) {
    size_t size = (7 << 20) + rng() % (3 << 20);
    WriteFile(root + "/tree/site" + std::to_string(b) + "/dump" + std::to_string(b) + ".sql",
              CodeText(rng, words, size));
    std::string rnd(size, '\0');
    // One draw per byte, keeping its low 8 bits; such data hardly deflates, unlike the dump of the
    // same size.
    for (auto& c : rnd) c = static_cast<char>(rng());
    WriteFile(root + "/tree/site" + std::to_string(b) + "/media" + std::to_string(b) + ".bin", rnd);
  }
  // The marker sits beside tree, as the zip files do, so neither the input count nor the archives
  // include it.
  WriteFile(root + "/.complete", "");
}

uint64_t InputBytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& e : sfs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The old archive goes before the clock starts, since O_EXCL makes open fail on an existing file.
// The time runs until Close has returned, and fd is declared before the writer so that it is still
// open when the writer is destroyed.
double Ours(const std::string& root, const std::string& out) {
  sfs::remove(out);
  auto start = std::chrono::steady_clock::now();
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  auto w = files::NewZipWriter(fd.get());
  UniqueFd src(::open((root + "/tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto st = tarnhold::fs::WalkTree(src.get(), [&](tarnhold::fs::WalkEntry& e) {
    return w->Add(files::ArchiveEntry{e.path, e.path, e.st, e.fd});
  });
  if (!st || !w->Close()) {
    std::fprintf(stderr, "zip writer failed\n");
    std::exit(1);
  }
  return Seconds(std::chrono::steady_clock::now() - start);
}

// zip adds to an archive that already exists, so the old one must go first. The time includes
// starting the process.
double Peer(const std::string& root, const std::string& out) {
  sfs::remove(out);
  auto start = std::chrono::steady_clock::now();
  ProcessOptions opts;
  opts.argv = {"zip", "-r", "-q", out, "."};
  opts.cwd = root + "/tree";
  auto res = ProcessRunner().Run(Context::Background(), opts);
  if (!res || res->exit_code != 0) {
    std::fprintf(stderr, "zip -r failed\n");
    std::exit(1);
  }
  return Seconds(std::chrono::steady_clock::now() - start);
}

// Sorts its own copy; three runs give index 1, the middle one. v must hold at least one value.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void RunOrDie(std::vector<std::string> argv) {
  ProcessOptions opts;
  opts.argv = std::move(argv);
  auto res = ProcessRunner().Run(Context::Background(), opts);
  if (!res || res->exit_code != 0) {
    std::fprintf(stderr, "%s failed\n", opts.argv[0].c_str());
    std::exit(1);
  }
}

int Place(const std::string& src_dir, const std::string& dst_dir, size_t mib) {
  std::string src = src_dir + "/place-src.bin";
  {
    std::mt19937_64 rng(1);
    std::ofstream f(src, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < mib; ++i) {
      // The buffer is filled afresh for each block, so memory use doesn't grow with mib. The
      // enclosing scope closes the stream, which hands over the last bytes before a copy reads
      // them.
      for (auto& c : block) c = static_cast<char>(rng());
      f << block;
    }
  }
  files::TargetDir dir;
  dir.path = sfs::canonical(dst_dir).string();
  dir.fd = UniqueFd(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.fd.valid()) {
    std::perror(dir.path.c_str());
    return 1;
  }
  std::vector<double> ours, peer;
  for (int i = 0; i < 3; ++i) {
    sfs::remove(dst_dir + "/cp.bin");
    auto start = std::chrono::steady_clock::now();
    RunOrDie({"cp", src, dst_dir + "/cp.bin"});
    // sync is timed because cp may return with data still in the page cache. It flushes other
    // pending writes too, so the first round can carry the cost of the new source file; the median
    // sets one slow run aside.
    RunOrDie({"sync"});
    peer.push_back(Seconds(std::chrono::steady_clock::now() - start));

    sfs::remove(dst_dir + "/ours.bin");
    start = std::chrono::steady_clock::now();
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    auto placed = files::copyFileSynced(in.get(), dir, "ours.bin");
    if (!placed || !tarnhold::fs::SyncDir(dir.fd.get(), dir.path)) return 1;
    ours.push_back(Seconds(std::chrono::steady_clock::now() - start));
  }
  // Converts to decimal megabytes: 1024 MiB are 1073.7 MB. A printed ratio below 1 favours ours: 2
  // s against 4 s gives 0.50.
  double o = Median(ours), p = Median(peer), mb = static_cast<double>(mib) * 1.048576;
  std::printf("placement of %zu MiB across file systems\n", mib);
  std::printf("cp + sync : %7.2f s %7.1f MB/s\n", p, mb / p);
  std::printf("ours      : %7.2f s %7.1f MB/s (ratio %.2f)\n", o, mb / o, o / p);
  sfs::remove(src);
  sfs::remove(dst_dir + "/cp.bin");
  sfs::remove(dst_dir + "/ours.bin");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "place")
    return Place(argv[2], argv[3], argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1024);
  std::string root = argc > 1 ? argv[1] : "/tmp/tarnhold-archive-bench";
  double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
  Generate(root, scale);
  uint64_t in = InputBytes(root + "/tree");
  std::string ours_out = root + "/ours.zip", peer_out = root + "/peer.zip";
  (void)Ours(root, ours_out);  // warm the cache
  std::vector<double> ours, peer;
  // Each run deletes just its own output, so the archives of the last round remain for the size
  // comparison after the loop.
  for (int i = 0; i < 3; ++i) {
    peer.push_back(Peer(root, peer_out));
    ours.push_back(Ours(root, ours_out));
  }
  double o = Median(ours), p = Median(peer);
  uint64_t ob = sfs::file_size(ours_out), pb = sfs::file_size(peer_out);
  double mb = static_cast<double>(in) / 1e6;
  std::printf("input: %.1f MB, %u cores\n", mb, std::thread::hardware_concurrency());
  std::printf("zip -r -q : %7.2f s %7.1f MB/s %12llu bytes\n", p, mb / p,
              static_cast<unsigned long long>(pb));
  std::printf("ours      : %7.2f s %7.1f MB/s %12llu bytes\n", o, mb / o,
              static_cast<unsigned long long>(ob));
  // 6 s against 1.5 s prints a speed-up of 4.00x, while a size ratio of 1.050 means our archive is
  // 5% larger.
  std::printf("speed-up %.2fx, size ratio %.3f\n", p / o,
              static_cast<double>(ob) / static_cast<double>(pb));
  return 0;
}
