#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "clip_fixture.hpp"
#include "mp4box.hpp"

namespace mp4box = app_lib::capture::clips::mp4box;
using clipfx::be32;
using clipfx::be64;
using clipfx::Buf;
using clipfx::join;

namespace {

struct Case {
  const char* name;
  Buf buf;
  uint64_t pos;
  std::optional<uint64_t> range_end;  // default: the buffer's length
  // Expected: an error text, or the box's payload and end (none: no box).
  std::string error;
  std::optional<std::pair<uint64_t, uint64_t>> box;
};

Buf hdr(uint32_t size, const char* type = "free") {
  Buf b = be32(size);
  b.insert(b.end(), type, type + 4);
  return b;
}

TEST(Mp4Box, ReadBoxCases) {
  const Buf pad(32, 0);
  const Case cases[] = {
      {"at range end: no box", hdr(8), 8, {}, "", std::nullopt},
      {"empty range: no box", hdr(8), 0, 0, "", std::nullopt},
      {"7 bytes left in range", join({hdr(8), pad}), 0, 7, "truncated box header", std::nullopt},
      {"size 0 at top level spans to buffer end", join({hdr(0), pad}), 0, {}, "", std::pair{8, 40}},
      {"size 0 inside a parent spans to its end", join({hdr(0), pad}), 0, 20, "", std::pair{8, 20}},
      {"64-bit size of 15", join({hdr(1), be64(15), pad}), 0, {}, "box overruns file", std::nullopt},
      {"64-bit size of 16 is empty", join({hdr(1), be64(16)}), 0, {}, "", std::pair{16, 16}},
      {"size 7", join({hdr(7), pad}), 0, {}, "box overruns file", std::nullopt},
      {"size 2", join({hdr(2), pad}), 0, {}, "box overruns file", std::nullopt},
      {"size 8 is empty", hdr(8), 0, {}, "", std::pair{8, 8}},
      {"one byte past the parent", join({hdr(17), pad}), 0, 16, "box overruns file", std::nullopt},
      {"64-bit extension past the buffer", join({hdr(1), Buf{0, 0, 0}}), 0, {}, "unexpected end of file",
       std::nullopt},
      {"64-bit header in buffer but not in range", join({hdr(1), be64(16)}), 0, 12, "box overruns file",
       std::nullopt},
      {"size that would overflow the position", join({pad, hdr(1), be64(~0ull)}), 32, {}, "box overruns file",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = mp4box::read_box(c.buf, c.pos, c.range_end.value_or(c.buf.size()));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    if (!c.box) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->start, c.pos);
    EXPECT_EQ((*r)->payload, c.box->first);
    EXPECT_EQ((*r)->end, c.box->second);
  }
}

TEST(Mp4Box, FindChildStopsAtMatchAndReportsDamageBeforeIt) {
  // free(8) moov(8) then a damaged box.
  const Buf buf = join({hdr(8, "free"), hdr(8, "moov"), hdr(99, "junk")});
  auto moov = mp4box::find_child(buf, 0, buf.size(), "moov");
  ASSERT_TRUE(moov.ok());
  ASSERT_TRUE(moov->has_value());
  EXPECT_EQ((*moov)->start, 8u);
  EXPECT_TRUE((*moov)->is("moov"));

  auto absent = mp4box::find_child(buf, 0, 16, "trak");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  auto damaged = mp4box::find_child(buf, 0, buf.size(), "trak");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), "box overruns file");
}

TEST(Mp4Box, BigEndianReadsStopAtBufferEnd) {
  const Buf b = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(*mp4box::be_u32(b, 5), 0x06070809u);
  EXPECT_EQ(mp4box::be_u32(b, 6).error(), "unexpected end of file");
  EXPECT_EQ(*mp4box::be_u64(b, 1), 0x0203040506070809ull);
  EXPECT_EQ(mp4box::be_u64(b, 2).error(), "unexpected end of file");
  EXPECT_EQ(mp4box::be_u32(b, ~0ull - 1).error(), "unexpected end of file");
}

}  // namespace
