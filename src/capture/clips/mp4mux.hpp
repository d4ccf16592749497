#pragma once
// Fragmented MP4 clip model, its reader (tracks and samples from moov and the
// moof boxes) and its writer (one moof + mdat pair per key-frame group).

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"

namespace app_lib::capture::clips::mp4mux {

using Buf = std::vector<uint8_t>;

struct TrackInfo {
  std::string handler_name;
  Buf sample_entry;
  uint64_t timescale = 1;
  uint32_t track_id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t default_sample_duration = 0;
  uint32_t default_sample_flags = 0;
  bool is_video = false;
};

// The bytes of one sample. Samples from read_clip view the clip they were
// read from, which must outlive them; samples made in memory (tests, freshly
// encoded packets) own their bytes.
class SampleData {
 public:
  SampleData() = default;
  SampleData(Buf owned) : bytes_(std::move(owned)) {}
  SampleData(std::initializer_list<uint8_t> owned) : bytes_(Buf(owned)) {}
  static SampleData view(std::span<const uint8_t> bytes) {
    SampleData s;
    s.bytes_ = bytes;
    return s;
  }

  std::span<const uint8_t> bytes() const {
    return std::visit([](const auto& b) { return std::span<const uint8_t>(b); }, bytes_);
  }
  const uint8_t* data() const { return bytes().data(); }
  size_t size() const { return bytes().size(); }
  bool empty() const { return size() == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
  uint8_t operator[](size_t i) const { return bytes()[i]; }
  void clear() { bytes_ = Buf{}; }

  friend bool operator==(const SampleData& a, const SampleData& b) { return std::ranges::equal(a.bytes(), b.bytes()); }

 private:
  std::variant<Buf, std::span<const uint8_t>> bytes_;
};

struct VideoSample {
  SampleData data;
  uint64_t time_us = 0;  // decode time
  bool keyframe = false;
  // Presentation time minus decode time (non-zero for reordered frames, as
  // with B-frames).
  int64_t composition_offset_us = 0;
};

struct AudioSample {
  SampleData data;
  uint64_t time_us = 0;
};

struct AudioTrack {
  std::string name;
  std::vector<AudioSample> samples;
};

enum class VideoCodec { H264, AV1 };

// A video codec to describe from the first key frame, in place of a ready
// sample entry. The samples are then H.264 Annex-B or AV1 OBU streams.
struct CodecDescription {
  VideoCodec codec = VideoCodec::H264;
  bool ten_bit = false;
};

// Either the ready sample entry box, written unchanged, or a codec description.
using VideoConfig = std::variant<Buf, CodecDescription>;

struct MuxInput {
  std::vector<VideoSample> video;  // decode order; the first must be a key frame
  std::vector<AudioTrack> audio;   // Opus tracks, each packet written as 20 ms
  VideoConfig video_config;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;  // 0 counts as 1 where it divides
};

// One sample as it goes into a fragment; data views the sample's bytes,
// which live in the MuxInput, the clip it was read from, or the fragment's
// converted copies.
struct FragSample {
  std::span<const uint8_t> data;
  uint32_t duration = 0;           // in the track's timescale
  uint32_t flags = 0;              // ISO-BMFF sample flags
  int64_t composition_offset = 0;  // in the track's timescale
};

// ---- Reader ----

// The samples of the result view clip's bytes: clip must outlive the result.
Result<MuxInput> read_clip(std::span<const uint8_t> clip);
// A clip about to be destroyed cannot be read into views of itself.
Result<MuxInput> read_clip(Buf&& clip) = delete;
Result<TrackInfo> read_trak(std::span<const uint8_t> clip, uint64_t payload, uint64_t end);
Result<void> read_traf(std::span<const uint8_t> clip, uint64_t moof_start, uint64_t payload, uint64_t end,
                       const std::vector<TrackInfo>& tracks, std::vector<VideoSample>& video,
                       std::vector<AudioTrack>& audio);

// ---- Writer ----

Result<Buf> mux(const MuxInput& input);

Buf full_box(std::string_view fourcc, uint8_t version, uint32_t flags, std::span<const uint8_t> payload);
// Joins the given boxes, in order, into one buffer.
Buf concat(std::vector<Buf> parts);

enum class TrackKind { Video, Audio };
Buf tkhd(uint32_t track_id, uint64_t duration_ms, TrackKind kind, uint32_t width, uint32_t height);
Buf mdhd(uint32_t timescale, uint64_t duration_ms);
Buf hdlr(std::string_view handler_type, std::string_view name);
Buf dinf();
Buf empty_stbl(std::span<const uint8_t> sample_entry);
Buf trak(uint32_t track_id, uint64_t duration_ms, TrackKind kind, uint32_t width, uint32_t height,
         std::span<const uint8_t> sample_entry, std::string_view handler_name);
Buf moov(const MuxInput& input, uint64_t duration_ms, std::span<const uint8_t> video_entry);
Buf traf(uint32_t track_id, uint64_t base_decode_time, const std::vector<FragSample>& samples, uint32_t data_offset,
         TrackKind kind);
Buf visual_sample_entry(uint32_t width, uint32_t height, std::span<const uint8_t> config_box, std::string_view fourcc);
// NAL units of an Annex-B byte stream, as views into bytes.
std::vector<std::span<const uint8_t>> annexb_nals(std::span<const uint8_t> bytes);

}  // namespace app_lib::capture::clips::mp4mux
