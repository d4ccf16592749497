/*
 * Checks the low-level box reader on small byte buffers: box headers, child search, big-endian
 * reads, and the fields of tfhd and trun. Table-driven tests build a buffer, call one reader and
 * compare either the exact error text or the parsed values. Two limits are tested separately, the
 * end of the buffer and the end of the enclosing range or box, since a field may lie inside the
 * first and still be outside the second.
 */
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
  // Optional, since 0 is itself a range under test.
  std::optional<uint64_t> range_end;  // default: the buffer's length
  // Expected: an error text, or the box's payload and end (none: no box).
  std::string error;
  std::optional<std::pair<uint64_t, uint64_t>> box;
};

// Writes only the 8 header bytes and never checks the claimed size, which lets a case claim more
// or less than is there. The type must have at least four characters.
Buf hdr(uint32_t size, const char* type = "free") {
  Buf b = be32(size);
  b.insert(b.end(), type, type + 4);
  return b;
}

TEST(Mp4Box, ReadBoxCases) {
  const Buf pad(32, 0);
  // Size 0 runs to the range's end: 8 + 32 bytes give 40, or 20 when the parent ends there. Size 1
  // means a 64-bit size follows, so the header takes 16 bytes and 15 is too small. In the last
  // case 32 + (2^64 - 1) wraps to 31, so a check on the sum alone would accept the box.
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
      {"64-bit extension past the buffer", join({hdr(1), Buf{0, 0, 0}}), 0, {}, "unexpected end of file", std::nullopt},
      {"64-bit header in buffer but not in range", join({hdr(1), be64(16)}), 0, 12, "box overruns file", std::nullopt},
      {"size that would overflow the position",
       join({pad, hdr(1), be64(~0ull)}),
       32,
       {},
       "box overruns file",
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
    // The end of the range is a success without a box, which is how a caller's loop tells a normal
    // end from damage.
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
  // The search stops at moov and never reads the junk box, which claims 99 bytes where 8 are left.
  auto moov = mp4box::find_child(buf, 0, buf.size(), "moov");
  ASSERT_TRUE(moov.ok());
  ASSERT_TRUE(moov->has_value());
  EXPECT_EQ((*moov)->start, 8u);
  EXPECT_TRUE((*moov)->is("moov"));

  // The range ends at 16, just before the junk box, so the search finishes normally and reports no
  // match.
  auto absent = mp4box::find_child(buf, 0, 16, "trak");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  // Here the search has to pass the junk box to go on, so the damage is an error and not a plain
  // "not found".
  auto damaged = mp4box::find_child(buf, 0, buf.size(), "trak");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), "box overruns file");
}

TEST(Mp4Box, BigEndianReadsStopAtBufferEnd) {
  const Buf b = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Bytes 5 to 8 are the last four of nine, so 5 is the highest offset that works; for 8 bytes it
  // is 1.
  EXPECT_EQ(*mp4box::be_u32(b, 5), 0x06070809u);
  EXPECT_EQ(mp4box::be_u32(b, 6).error(), "unexpected end of file");
  EXPECT_EQ(*mp4box::be_u64(b, 1), 0x0203040506070809ull);
  EXPECT_EQ(mp4box::be_u64(b, 2).error(), "unexpected end of file");
  // The offset is 2^64 - 2, and adding 4 wraps to 2, which would look like a position inside the
  // buffer.
  EXPECT_EQ(mp4box::be_u32(b, ~0ull - 1).error(), "unexpected end of file");
}

}  // namespace

namespace {

// A box of `type` whose payload is `payload`, followed by `tail` (bytes of a
// neighbour that a reader must not borrow).
Buf box_then(const char* type, const Buf& payload, const Buf& tail = Buf(16, 0xEE)) {
  // The size in the header leaves out the tail. A read past the box still finds bytes in the
  // buffer, so only a check against the box's own end can refuse it.
  return join({hdr(static_cast<uint32_t>(8 + payload.size()), type), payload, tail});
}

// The payload is version and flags, the track id, then the optional fields that the flags name, in
// fixed order. With 0x000022 the id is 3, the 9 is the skipped description index, and the default
// flags are read after it. In the last case the missing default would otherwise come out as
// 0xEEEEEEEE from the tail.
TEST(Mp4Box, TrackFragmentHeaderFieldsByFlags) {
  struct TfhdCase {
    const char* name;
    Buf payload;
    std::string error;
    uint32_t track_id = 0;
    std::optional<uint32_t> duration, size, flags;
  };
  const TfhdCase cases[] = {
      {"no defaults", join({be32(0x020000), be32(7)}), "", 7, {}, {}, {}},
      {"all three defaults", join({be32(0x000038), be32(2), be32(1000), be32(512), be32(0x10000)}), "", 2, 1000, 512,
       0x10000},
      {"description index skipped, flags only",
       join({be32(0x000022), be32(3), be32(9), be32(0x2000000)}),
       "",
       3,
       {},
       {},
       0x2000000},
      {"base data offset (8 bytes) skipped", join({be32(0x000021), be32(4), be64(1), be32(5)}), "", 4, {}, {}, 5},
      {"version byte is not a flag", join({be32(0x01000000), be32(1)}), "", 1, {}, {}, {}},
      {"no track id", be32(0), "unexpected end of file"},
      {"a default past the box is not read from its neighbour", join({be32(0x000020), be32(1)}),
       "unexpected end of file"},
  };
  for (const auto& c : cases) {
    const Buf b = box_then("tfhd", c.payload);
    auto box = mp4box::read_box(b, 0, b.size());
    ASSERT_TRUE(box.ok() && *box) << c.name;
    auto h = mp4box::read_tfhd(b, **box);
    if (!c.error.empty()) {
      EXPECT_FALSE(h.ok()) << c.name;
      if (!h.ok()) EXPECT_EQ(h.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(h.ok()) << c.name << ": " << h.error();
    EXPECT_EQ(h->track_id, c.track_id) << c.name;
    // An absent default must be an empty optional, not 0, so that a caller can tell the two apart.
    EXPECT_EQ(h->default_duration, c.duration) << c.name;
    EXPECT_EQ(h->default_size, c.size) << c.name;
    EXPECT_EQ(h->default_flags, c.flags) << c.name;
  }
}

// The payload starts at 8, and version, flags and count take it to 16. A data offset and
// first-sample flags add 4 each, so 0xF05 puts the records at 24, with four fields of 4 bytes
// making 16 per record. 0x301 has the data offset alone, hence 20, and two fields, hence 8.
TEST(Mp4Box, TrackRunFixedPartByFlags) {
  struct TrunCase {
    const char* name;
    Buf payload;
    std::string error;
    uint8_t version = 0;
    uint32_t count = 0;
    // Signed: 0xFFFFFFF0 has to come back as -16.
    std::optional<int32_t> data_offset;
    std::optional<uint32_t> first_flags;
    uint64_t records = 0, record_len = 0;
  };
  // Offsets are absolute: the payload starts at 8.
  const TrunCase cases[] = {
      {"count only", join({be32(0), be32(0)}), "", 0, 0, {}, {}, 16, 0},
      {"negative data offset, first flags, all four record fields",
       join({be32(0x01000F05), be32(2), be32(0xFFFFFFF0), be32(0x2000000)}), "", 1, 2, -16, 0x2000000, 24, 16},
      {"duration and size records", join({be32(0x000301), be32(5), be32(100)}), "", 0, 5, 100, {}, 20, 8},
      {"no count", be32(0), "unexpected end of file"},
      {"data offset named but past the box", join({be32(0x000001), be32(1)}), "unexpected end of file"},
  };
  for (const auto& c : cases) {
    const Buf b = box_then("trun", c.payload);
    auto box = mp4box::read_box(b, 0, b.size());
    ASSERT_TRUE(box.ok() && *box) << c.name;
    auto r = mp4box::read_trun(b, **box);
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok()) << c.name;
      if (!r.ok()) EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    // The counted records are not in these boxes, and the read still succeeds. Code that walks the
    // records has to check for itself that they fit.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->version, c.version) << c.name;
    EXPECT_EQ(r->sample_count, c.count) << c.name;
    EXPECT_EQ(r->data_offset, c.data_offset) << c.name;
    EXPECT_EQ(r->first_sample_flags, c.first_flags) << c.name;
    EXPECT_EQ(r->records, c.records) << c.name;
    EXPECT_EQ(r->record_len, c.record_len) << c.name;
  }
}

}  // namespace
