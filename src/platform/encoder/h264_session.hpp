// H.264 compression sessions: the platform layer under the capture encoder.
//
// The shape follows the macOS compression-session model: a session is created
// for a frame size, configured with properties (also while it runs), fed pixel
// buffers with a per-frame output handler, and calls that handler later on a
// thread of its own with a sample buffer. A sample buffer carries the access
// unit as NAL units with 4-byte big-endian length prefixes, per-sample
// attachments (a "not sync" mark on every frame that is not a key frame) and a
// format description from which the parameter sets (SPS, PPS) are fetched.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app_lib::platform::encoder {

using OSStatus = int32_t;

// Status codes, numerically those of the macOS frameworks.
inline constexpr OSStatus kNoErr = 0;
inline constexpr OSStatus kPropertyNotSupportedErr = -12900;
inline constexpr OSStatus kParameterErr = -12902;
inline constexpr OSStatus kInvalidSessionErr = -12903;
inline constexpr OSStatus kAllocationFailedErr = -12904;
inline constexpr OSStatus kCouldNotFindEncoderErr = -12908;
inline constexpr OSStatus kEncoderFailedErr = -12911;
inline constexpr OSStatus kBlockBufferBadOffsetErr = -12703;

// Bits of the info flags passed to an output handler.
inline constexpr uint32_t kEncodeInfoAsynchronous = 1u << 0;
inline constexpr uint32_t kEncodeInfoFrameDropped = 1u << 1;

// A rational time: value / timescale seconds.
struct CMTime {
  int64_t value = 0;
  int32_t timescale = 1;
};

enum class CodecType : uint32_t { H264 = 0x61766331 /* 'avc1' */ };

enum class PropertyKey {
  RealTime,
  PrioritizeEncodingSpeedOverQuality,
  AllowFrameReordering,
  ProfileLevel,
  MaxKeyFrameInterval,
  MaxKeyFrameIntervalDuration,
  ExpectedFrameRate,
  AverageBitRate,
  DataRateLimits,
};

// The platform's name of a property key, e.g. "kVTCompressionPropertyKey_RealTime".
const char* property_key_name(PropertyKey key);

enum class ProfileLevel { H264_Baseline_AutoLevel, H264_High_AutoLevel };

// A property value: a boolean, a 32-bit signed number, a profile, or an array
// of 32-bit signed numbers (DataRateLimits: [bytes, seconds]).
using PropertyValue = std::variant<bool, int32_t, ProfileLevel, std::vector<int32_t>>;

// The encoder requirements given at creation.
struct EncoderSpecification {
  bool enable_low_latency_rate_control = false;
};

// Per-frame options given with a frame.
struct FrameOptions {
  bool force_key_frame = false;
};

// Pixel formats a session accepts. BGRA is 32-bit B,G,R,A in memory order;
// NV12 is a Y plane and an interleaved CbCr plane (video range, 4:2:0); I420 is
// three planes Y, Cb, Cr (4:2:0).
enum class PixelFormat { BGRA, NV12, I420 };

// A pixel buffer: plane pointers and strides into memory that `owner` keeps
// alive. A session retains the buffer (shared ownership) until it has encoded
// it, so the caller may release its own reference right after submitting.
struct PixelBuffer {
  PixelFormat format = PixelFormat::I420;
  uint32_t width = 0;
  uint32_t height = 0;
  std::array<const uint8_t*, 3> planes{};
  std::array<int, 3> strides{};
  std::shared_ptr<const void> owner;
};
using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

// Allocates an I420 buffer of the given size, filled with black.
PixelBufferRef make_i420_buffer(uint32_t width, uint32_t height);
// Allocates a BGRA buffer whose every pixel is (b, g, r, 255).
PixelBufferRef make_bgra_buffer(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r);

// The H.264 part of a video format description.
class FormatDescription {
 public:
  virtual ~FormatDescription() = default;
  // Fetches the parameter set at `index`. Any output pointer may be null. On
  // success *data/*size describe the set (valid while the description lives),
  // *count is the number of sets and *nal_header_length the length-prefix size.
  virtual OSStatus h264_parameter_set_at_index(size_t index, const uint8_t** data, size_t* size, size_t* count,
                                               int* nal_header_length) const = 0;
};

// A format description over owned parameter sets.
class BytesFormatDescription final : public FormatDescription {
 public:
  BytesFormatDescription(std::vector<std::vector<uint8_t>> sets, int nal_header_length = 4)
      : sets_(std::move(sets)), nal_header_length_(nal_header_length) {}
  OSStatus h264_parameter_set_at_index(size_t index, const uint8_t** data, size_t* size, size_t* count,
                                       int* nal_header_length) const override;

 private:
  std::vector<std::vector<uint8_t>> sets_;
  int nal_header_length_;
};

// The data of a sample.
class BlockBuffer {
 public:
  virtual ~BlockBuffer() = default;
  virtual size_t data_length() const = 0;
  virtual OSStatus copy_data_bytes(size_t offset, size_t length, uint8_t* destination) const = 0;
};

class BytesBlockBuffer final : public BlockBuffer {
 public:
  explicit BytesBlockBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  size_t data_length() const override { return bytes_.size(); }
  OSStatus copy_data_bytes(size_t offset, size_t length, uint8_t* destination) const override;

 private:
  std::vector<uint8_t> bytes_;
};

// The attachments of one sample.
struct SampleAttachments {
  bool not_sync = false;  // the "not sync" entry is present
};

// One encoded sample as a session hands it to an output handler.
struct SampleBuffer {
  // The sample attachments array; nullopt when the sample has none.
  std::optional<std::vector<SampleAttachments>> attachments;
  std::shared_ptr<const FormatDescription> format;  // may be null
  std::shared_ptr<const BlockBuffer> data;          // may be null
};

// Called once per submitted frame, on a thread of the session. `sample` is
// null when the session dropped the frame or failed (then `status` is set).
using OutputHandler = std::function<void(OSStatus status, uint32_t info_flags, const SampleBuffer* sample)>;

class CompressionSession {
 public:
  virtual ~CompressionSession() = default;
  virtual OSStatus set_property(PropertyKey key, const PropertyValue& value) = 0;
  virtual OSStatus prepare_to_encode_frames() = 0;
  // Queues a frame; `handler` is called later with the result. `options` may be null.
  virtual OSStatus encode_frame(PixelBufferRef image, CMTime pts, CMTime duration, const FrameOptions* options,
                                OutputHandler handler) = 0;
  // Waits until every frame submitted with a presentation time up to `until`
  // has been handed to its handler.
  virtual OSStatus complete_frames(CMTime until) = 0;
  // Stops the session; frames still queued are dropped without their handler
  // being called. Later calls fail with kInvalidSessionErr.
  virtual void invalidate() = 0;
};

// Creates sessions. `spec` may be null (the default encoder).
class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  virtual OSStatus create(uint32_t width, uint32_t height, CodecType codec, const EncoderSpecification* spec,
                          std::unique_ptr<CompressionSession>* session) = 0;
};

// The software H.264 encoder of this platform.
SessionFactory& default_session_factory();

}  // namespace app_lib::platform::encoder
