/*
 * Compresses input with ParallelGzipWriter on a CompressPool, decodes the result with libdeflate,
 * and checks that the bytes return in order with one gzip member per block. The other tests make
 * the sink fail, to see that the error sticks, and submit pool jobs from several threads at once.
 */
#include "files/parallel_gzip.h"

#include <libdeflate.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnhold::files {
namespace {

// Decodes concatenated gzip members, as gzip -d does; counts the members.
bool GunzipAll(std::string_view in, std::string* out, int* members) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  *members = 0;
  while (!in.empty()) {
    // Every member gets a fresh 4 MiB buffer, and one that expands beyond it fails the decode; the
    // blocks here hold 4096 bytes.
    std::string buf(1 << 22, '\0');
    size_t used_in = 0, used_out = 0;
    auto r = libdeflate_gzip_decompress_ex(d, in.data(), in.size(), buf.data(), buf.size(),
                                           &used_in, &used_out);
    if (r != LIBDEFLATE_SUCCESS) {
      libdeflate_free_decompressor(d);
      return false;
    }
    out->append(buf.data(), used_out);
    // used_in is the length of the member just decoded, so the next turn starts at the following
    // header.
    in.remove_prefix(used_in);
    ++*members;
  }
  libdeflate_free_decompressor(d);
  return true;
}

std::string Input(size_t n) {
  // Seeding with n gives the same bytes on each run for a given size.
  std::mt19937 rng(static_cast<unsigned>(n));
  std::string s(n, '\0');
  // Half text-like, half random, so both code paths of deflate run.
  for (size_t i = 0; i < n; ++i) s[i] = (i / 512) % 2 ? char(rng()) : char('a' + (i * 7) % 13);
  return s;
}

TEST(ParallelGzipTest, RoundTripsInOrderAsOneMemberPerBlock) {
  CompressPool pool(3, 2);
  constexpr size_t kBlock = 4096;
  struct Case {
    size_t size;
    size_t chunk;  // size of each Write call
    int members;
  };
  // 40 * 4096 + 5 bytes make 41 members, the last holding 5 bytes. Size 0 never enters the Write
  // loop, so Finish alone must produce its one empty member.
  for (const Case& c : std::vector<Case>{{0, 1, 1},
                                         {1, 1, 1},
                                         {kBlock - 1, 100, 1},
                                         {kBlock, kBlock, 1},
                                         {kBlock + 1, 7, 2},
                                         {40 * kBlock + 5, 10000, 41}}) {
    SCOPED_TRACE(c.size);
    std::string in = Input(c.size);
    std::string gz;
    ParallelGzipWriter w(
        [&](std::string_view b) -> Status {
          gz.append(b);
          return Ok();
        },
        pool, 6, kBlock);
    for (size_t off = 0; off < in.size(); off += c.chunk)
      ASSERT_TRUE(w.Write(std::string_view(in).substr(off, c.chunk)));
    ASSERT_TRUE(w.Finish());
    EXPECT_EQ(w.BytesIn(), in.size());
    std::string out;
    int members = 0;
    ASSERT_TRUE(GunzipAll(gz, &out, &members));
    EXPECT_EQ(members, c.members);
    EXPECT_TRUE(out == in);
  }
}

TEST(ParallelGzipTest, SinkErrorStopsTheWriterAndSticks) {
  CompressPool pool(2, 2);
  int calls = 0;
  ParallelGzipWriter w(
      [&](std::string_view) -> Status {
        ++calls;
        return Fail(Error("write archive: No space left on device"));
      },
      pool, 6, 1024);
  std::string in = Input(64 * 1024);
  Status st = w.Write(in);
  // The sink's error may surface in Write or only in Finish, so whichever reports it first is
  // taken.
  if (st) st = w.Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write archive: No space left on device");
  // The input spans 64 blocks of 1024 bytes, yet nothing may reach the sink after its first
  // failure.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(w.Write("more"));
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(calls, 1);
}

TEST(CompressPoolTest, RunsEveryJobFromManyWritersThroughASmallQueue) {
  std::atomic<int> ran{0};
  {
    CompressPool pool(2, 1);
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
      producers.emplace_back([&] {
        for (int i = 0; i < 200; ++i) pool.Submit([&] { ran.fetch_add(1); });
      });
    // Joining first ensures that no Submit is still running when the pool is destroyed.
    for (auto& p : producers) p.join();
  }  // the destructor drains the queue
  EXPECT_EQ(ran.load(), 800);
}

}  // namespace
}  // namespace tarnhold::files
