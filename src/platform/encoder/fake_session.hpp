// A scriptable compression session for tests: records what it is asked and
// hands back samples that the test chooses, from a thread of its own.
#pragma once

#include "platform/encoder/h264_session.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace app_lib::platform::encoder {

struct FakeSubmission {
  CMTime pts;
  CMTime duration;
  bool force_key_frame = false;
  PixelBufferRef image;
};

// Produces the result of one submitted frame: the status, the info flags and
// the sample (nullopt: no sample).
struct FakeOutput {
  OSStatus status = kNoErr;
  uint32_t info_flags = kEncodeInfoAsynchronous;
  std::optional<SampleBuffer> sample;
};
using FakeEncodeFn = std::function<FakeOutput(const FakeSubmission&)>;

// A sample as a real session makes it: `nals` (without prefixes) become the
// length-prefixed data; a key frame has no "not sync" attachment and carries
// SPS and PPS in its format description.
SampleBuffer fake_sample(const std::vector<std::vector<uint8_t>>& nals, bool keyframe,
                         std::vector<std::vector<uint8_t>> parameter_sets = {});

// Everything the fake saw, shared between the factory and its sessions so that
// it can be read after a session is gone.
struct FakeRecord {
  std::mutex mu;
  std::vector<std::optional<EncoderSpecification>> creates;
  std::vector<std::pair<PropertyKey, PropertyValue>> properties;
  std::vector<FakeSubmission> submissions;
  size_t delivered = 0;
  int prepare_calls = 0;
  int complete_calls = 0;
  int invalidate_calls = 0;
};

class FakeSessionFactory final : public SessionFactory {
 public:
  FakeSessionFactory();
  OSStatus create(uint32_t width, uint32_t height, CodecType codec, const EncoderSpecification* spec,
                  std::unique_ptr<CompressionSession>* session) override;

  // Statuses of the next create calls, in order; 0 once used up.
  std::vector<OSStatus> create_statuses;
  // Status returned for a property key (default 0).
  std::map<PropertyKey, OSStatus> property_statuses;
  // Status returned by encode_frame (default 0); a refused frame is not recorded as delivered.
  OSStatus encode_status = kNoErr;
  // What each submitted frame becomes. Default: one key frame (SPS, PPS, IDR)
  // when forced, else one non-key slice.
  FakeEncodeFn encode_fn;
  // When false, frames wait until complete_frames (or deliver_pending).
  bool auto_deliver = true;

  std::shared_ptr<FakeRecord> record = std::make_shared<FakeRecord>();
};

}  // namespace app_lib::platform::encoder
