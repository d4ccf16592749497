/*
 * Wraps one compression session: create() opens and configures it, encode() submits pixel buffers,
 * and the session's output handler turns each result into an EncodedFrame. Finished frames cross
 * from the session's thread to the caller through a mutex-guarded queue that drain() empties. The
 * handler shares ownership of that queue, so a callback does not depend on the VtEncoder object
 * still existing. An optional waker tells the consumer that output is ready and has to be
 * installed before the first encode().
 */
#include "capture/engine/h264_encoder.hpp"

#include <deque>
#include <limits>
#include <mutex>

#include "capture/log.hpp"
#include "capture/stats.hpp"

namespace app_lib::capture::macos::vt {

// The output queue: unbounded, first in first out, many producers (one per
// frame in flight), one consumer. A frame sent after the consumer has gone is
// discarded.
struct VtEncoder::Channel {
  std::mutex mu;
  std::deque<EncodedFrame> frames;
  // Cleared by the encoder's destructor; from then on send() discards its frame.
  bool receiver_alive = true;
  std::function<void()> waker;

  void send(EncodedFrame frame) {
    {
      std::lock_guard lock(mu);
      if (!receiver_alive) return;
      frames.push_back(std::move(frame));
    }
    // Called with the mutex released, so the waker may itself call has_output() or drain() without
    // deadlock. The member is read without the lock, which is why it must not change once frames
    // are in flight.
    if (waker) waker();
  }
};

namespace {

// A refused property is logged and otherwise ignored; the session goes on with whatever value it
// had.
void set_property(enc::CompressionSession& session, enc::PropertyKey key, const enc::PropertyValue& value) {
  const enc::OSStatus st = session.set_property(key, value);
  if (st != enc::kNoErr)
    framework::log::logf(Level::Warn, kTargetVt, "[VT] set_property {} failed: {}", enc::property_key_name(key), st);
}

void apply_bitrate(enc::CompressionSession& session, uint32_t bps) {
  const RateProperties r = rate_properties(bps);
  set_property(session, enc::PropertyKey::AverageBitRate, r.average_bps);
  // The list is a pair of byte count and seconds, here a limit per one second.
  set_property(session, enc::PropertyKey::DataRateLimits, std::vector<int32_t>{r.limit_bytes, 1});
}

}  // namespace

RateProperties rate_properties(uint32_t bps) {
  const int32_t avg = int32_t(std::min<uint32_t>(bps, uint32_t(std::numeric_limits<int32_t>::max())));
  // 150 % of the rate, divided by eight to get bytes: 4,000,000 bps gives 750,000. Even the
  // largest 32-bit rate yields about 805 million, which fits the signed result.
  const double bytes = double(bps) * 1.5 * 0.125;
  return {avg, int32_t(bytes)};
}

std::optional<EncodedFrame> frame_from_sample(enc::OSStatus status, const enc::SampleBuffer* sample,
                                              Instant captured_at) {
  if (status != enc::kNoErr) {
    framework::log::logf(Level::Warn, kTargetVt, "[VT] encode status {} — frame dropped", status);
    return std::nullopt;
  }
  if (!sample) return std::nullopt;
  // A frame counts as a key frame unless its first attachment marks it as not sync; missing or
  // empty attachments therefore mean key frame.
  const bool keyframe = !sample->attachments || sample->attachments->empty() || !(*sample->attachments)[0].not_sync;
  if (!sample->data) return std::nullopt;
  const size_t length = sample->data->data_length();
  if (length == 0) return std::nullopt;

  std::vector<uint8_t> buf;
  if (keyframe && sample->format) {
    size_t count = 0;
    int header_len = 0;
    // This first call passes no output pointers for the data and asks just for the number of
    // parameter sets and the prefix length.
    if (sample->format->h264_parameter_set_at_index(0, nullptr, nullptr, &count, &header_len) == enc::kNoErr) {
      // The sets are written below with 4-byte prefixes, so they can be joined to the frame data
      // only if that uses the same length.
      if (header_len != 4) {
        framework::log::logf(Level::Warn, kTargetVt,
                             "[VT] unexpected NAL header length {} — keyframe sent without parameter sets", header_len);
      } else {
        for (size_t i = 0; i < count; ++i) {
          const uint8_t* ptr = nullptr;
          size_t size = 0;
          if (sample->format->h264_parameter_set_at_index(i, &ptr, &size, nullptr, nullptr) != enc::kNoErr || !ptr)
            continue;
          const uint32_t n = uint32_t(size);
          buf.insert(buf.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
          buf.insert(buf.end(), ptr, ptr + size);
        }
      }
    }
  }
  // The frame's own units follow the parameter sets; the offset is 0 when none were added.
  const size_t offset = buf.size();
  buf.resize(offset + length);
  const enc::OSStatus st = sample->data->copy_data_bytes(0, length, buf.data() + offset);
  if (st != enc::kNoErr) {
    framework::log::logf(Level::Warn, kTargetVt, "[VT] CMBlockBufferCopyDataBytes failed: {}", st);
    return std::nullopt;
  }
  return EncodedFrame(std::move(buf), captured_at, keyframe);
}

Result<std::unique_ptr<VtEncoder>> VtEncoder::create(uint32_t width, uint32_t height, uint32_t fps, bool h264_baseline,
                                                     uint32_t bitrate_bps, enc::SessionFactory& factory) {
  auto channel = std::make_shared<Channel>();
  const Instant created_at = std::chrono::steady_clock::now();
  enc::EncoderSpecification spec;
  spec.enable_low_latency_rate_control = true;
  std::unique_ptr<enc::CompressionSession> session;
  enc::OSStatus st = factory.create(width, height, enc::CodecType::H264, &spec, &session);
  if (st != enc::kNoErr || !session) {
    framework::log::logf(Level::Warn, kTargetVt,
                         "[VT] low-latency encoder unavailable ({}) — using the default encoder", st);
    // The second attempt starts from an empty pointer and passes no specification, which lets the
    // platform choose its default encoder.
    session.reset();
    st = factory.create(width, height, enc::CodecType::H264, nullptr, &session);
    if (st != enc::kNoErr || !session) return Error{fmt::format("VTCompressionSessionCreate failed: {}", st)};
  }
  using K = enc::PropertyKey;
  set_property(*session, K::RealTime, true);
  set_property(*session, K::PrioritizeEncodingSpeedOverQuality, true);
  // Without reordering, frames come out in the order they went in, and none is held back waiting
  // for a later one.
  set_property(*session, K::AllowFrameReordering, false);
  set_property(*session, K::ProfileLevel,
               h264_baseline ? enc::ProfileLevel::H264_Baseline_AutoLevel : enc::ProfileLevel::H264_High_AutoLevel);
  // Whichever limit is reached first forces a key frame. At 60 fps both fall at 10 seconds; at 30
  // fps 600 frames would take 20 seconds, so the duration limit decides.
  set_property(*session, K::MaxKeyFrameInterval, int32_t(600));
  set_property(*session, K::MaxKeyFrameIntervalDuration, int32_t(10));
  set_property(*session, K::ExpectedFrameRate, int32_t(std::min<uint32_t>(fps, INT32_MAX)));
  apply_bitrate(*session, bitrate_bps);
  (void)session->prepare_to_encode_frames();
  return std::unique_ptr<VtEncoder>(new VtEncoder(std::move(channel), created_at, std::move(session)));
}

VtEncoder::VtEncoder(std::shared_ptr<Channel> channel, Instant created_at,
                     std::unique_ptr<enc::CompressionSession> session)
    : channel_(std::move(channel)), created_at_(created_at), session_(std::move(session)) {}

VtEncoder::~VtEncoder() {
  if (session_) {
    // The order matters: pending frames are completed while the session is still valid, and their
    // handlers still queue output and call the waker, so whatever the waker uses must outlive this
    // object. The largest possible time covers all pending frames.
    session_->complete_frames(enc::CMTime{std::numeric_limits<int64_t>::max(), 1'000'000});
    session_->invalidate();
    session_.reset();
  }
  // A handler that still holds the channel after this finds the receiver gone and drops its frame.
  std::lock_guard lock(channel_->mu);
  channel_->receiver_alive = false;
  channel_->frames.clear();
}

void VtEncoder::encode(enc::PixelBufferRef pixel_buffer, Instant captured_at, bool force_keyframe) {
  const auto started = std::chrono::steady_clock::now();
  int64_t pts_us = 0;
  // A frame captured before the encoder existed gets time 0 rather than a negative one; one
  // captured 1.5 s after creation gets 1,500,000 at a scale of 1,000,000.
  if (captured_at >= created_at_)
    pts_us = std::chrono::duration_cast<std::chrono::microseconds>(captured_at - created_at_).count();
  const enc::CMTime pts{pts_us, 1'000'000};
  const enc::CMTime duration{1, 60};
  enc::FrameOptions options;
  options.force_key_frame = true;
  // Captures the shared channel and the capture time, not this object. The capture time travels
  // with the frame, so the consumer gets the original instant and not the session's timestamp.
  auto handler = [channel = channel_, captured_at](enc::OSStatus status, uint32_t, const enc::SampleBuffer* sample) {
    if (auto frame = frame_from_sample(status, sample, captured_at)) channel->send(std::move(*frame));
  };
  const enc::OSStatus st =
      session_->encode_frame(std::move(pixel_buffer), pts, duration, force_keyframe ? &options : nullptr, handler);
  if (st != enc::kNoErr) framework::log::logf(Level::Warn, kTargetVt, "[VT] encode_frame failed: {}", st);
  // Measures the time the caller spent in this submission; work the session does later on its own
  // thread is not included.
  const auto spent = std::chrono::steady_clock::now() - started;
  stats::NATIVE_STATS.encode_us.fetch_add(
      uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(spent).count()));
}

void VtEncoder::set_bitrate(uint32_t bps) { apply_bitrate(*session_, bps); }

bool VtEncoder::has_output() const {
  std::lock_guard lock(channel_->mu);
  return !channel_->frames.empty();
}

void VtEncoder::set_output_waker(std::function<void()> waker) { channel_->waker = std::move(waker); }

// Holds the mutex while moving the frames out, so a handler that finishes meanwhile waits briefly
// and its frame lands in the next drain.
std::vector<EncodedFrame> VtEncoder::drain() {
  std::vector<EncodedFrame> out;
  std::lock_guard lock(channel_->mu);
  out.reserve(channel_->frames.size());
  while (!channel_->frames.empty()) {
    out.push_back(std::move(channel_->frames.front()));
    channel_->frames.pop_front();
  }
  return out;
}

}  // namespace app_lib::capture::macos::vt
