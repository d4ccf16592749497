/*
 * Stands in for an encoder by logging calls in a shared record and answering frames from a worker
 * thread. The factory copies its settings into each session; encode_frame queues a frame, and the
 * worker turns released frames into outputs through the encode function and calls their handlers.
 * Two locks are used: the record's mutex guards the log, the session's own guards the queue.
 */
#include "platform/encoder/fake_session.hpp"

#include <deque>

namespace app_lib::platform::encoder {

SampleBuffer fake_sample(const std::vector<std::vector<uint8_t>>& nals, bool keyframe,
                         std::vector<std::vector<uint8_t>> parameter_sets) {
  std::vector<uint8_t> data;
  for (const auto& nal : nals) {
    // Big-endian length prefix: a 4-byte NAL is preceded by 00 00 00 04.
    const uint32_t n = uint32_t(nal.size());
    data.insert(data.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    data.insert(data.end(), nal.begin(), nal.end());
  }
  SampleBuffer s;
  s.attachments = std::vector<SampleAttachments>{{!keyframe}};
  // Without parameter sets the format stays null, so a reader must take them from an earlier key
  // frame.
  if (!parameter_sets.empty()) s.format = std::make_shared<BytesFormatDescription>(std::move(parameter_sets), 4);
  s.data = std::make_shared<BytesBlockBuffer>(std::move(data));
  return s;
}

namespace {

FakeOutput default_output(const FakeSubmission& sub) {
  FakeOutput out;
  if (sub.force_key_frame) {
    out.sample = fake_sample({{0x65, 0x88, 0x84, 0x00}}, true, {{0x67, 0x42, 0xC0, 0x1F}, {0x68, 0xCE, 0x3C, 0x80}});
  } else {
    out.sample = fake_sample({{0x41, 0x9A, 0x02}}, false);
  }
  return out;
}

class FakeSession final : public CompressionSession {
 public:
  // Settings are copied here, so later changes to the factory reach only sessions created
  // afterwards; the record stays shared.
  FakeSession(const FakeSessionFactory& f)
      : record_(f.record),
        property_statuses_(f.property_statuses),
        encode_status_(f.encode_status),
        encode_fn_(f.encode_fn ? f.encode_fn : FakeEncodeFn(default_output)),
        auto_deliver_(f.auto_deliver) {
    worker_ = std::thread([this] { run(); });
  }
  ~FakeSession() override { invalidate(); }

  OSStatus set_property(PropertyKey key, const PropertyValue& value) override {
    {
      std::lock_guard lock(record_->mu);
      record_->properties.emplace_back(key, value);
    }
    auto it = property_statuses_.find(key);
    return it == property_statuses_.end() ? kNoErr : it->second;
  }

  OSStatus prepare_to_encode_frames() override {
    std::lock_guard lock(record_->mu);
    ++record_->prepare_calls;
    return kNoErr;
  }

  OSStatus encode_frame(PixelBufferRef image, CMTime pts, CMTime duration, const FrameOptions* options,
                        OutputHandler handler) override {
    FakeSubmission sub{pts, duration, options && options->force_key_frame, std::move(image)};
    {
      std::lock_guard lock(record_->mu);
      record_->submissions.push_back(sub);
    }
    // A refused frame is already in the submissions, but it is not queued and its handler is never
    // called.
    if (encode_status_ != kNoErr) return encode_status_;
    std::lock_guard lock(mu_);
    pending_.push_back({std::move(sub), std::move(handler)});
    // Releases everything queued. With auto delivery off, the frame stays held and release_ keeps
    // its value.
    if (auto_deliver_) release_ = pending_.size();
    cv_.notify_all();
    return kNoErr;
  }

  OSStatus complete_frames(CMTime) override {
    {
      std::lock_guard lock(record_->mu);
      ++record_->complete_calls;
    }
    std::unique_lock lock(mu_);
    // The time argument is ignored: all held frames are released, whatever their presentation
    // time.
    release_ = pending_.size();
    cv_.notify_all();
    idle_cv_.wait(lock, [&] { return pending_.empty() || stop_; });
    return kNoErr;
  }

  void invalidate() override {
    {
      std::lock_guard lock(mu_);
      // Makes a repeated call harmless, so an explicit invalidate followed by the destructor joins
      // and counts once.
      if (stop_) return;
      stop_ = true;
      pending_.clear();
      cv_.notify_all();
      idle_cv_.notify_all();
    }
    // Joined with mu_ released, because the worker needs that lock to see stop_. A call from
    // inside a handler would make the worker join itself.
    worker_.join();
    std::lock_guard lock(record_->mu);
    ++record_->invalidate_calls;
  }

 private:
  struct Pending {
    FakeSubmission sub;
    OutputHandler handler;
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || release_ > 0; });
      if (stop_) return;
      Pending p = std::move(pending_.front());
      pending_.pop_front();
      --release_;
      // The encode function and handler run unlocked, so a handler can submit another frame
      // without deadlock.
      lock.unlock();
      FakeOutput out = encode_fn_(p.sub);
      p.handler(out.status, out.info_flags, out.sample ? &*out.sample : nullptr);
      {
        std::lock_guard rl(record_->mu);
        ++record_->delivered;
      }
      // Frees the image and the handler's captures before the lock is retaken and waiters are
      // notified.
      p = Pending{};
      lock.lock();
      if (pending_.empty()) idle_cv_.notify_all();
    }
  }

  std::shared_ptr<FakeRecord> record_;
  std::map<PropertyKey, OSStatus> property_statuses_;
  OSStatus encode_status_;
  FakeEncodeFn encode_fn_;
  bool auto_deliver_;

  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<Pending> pending_;
  // Number of frames at the front of pending_ that the worker may deliver; with three held frames,
  // complete_frames sets it to 3.
  size_t release_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace

FakeSessionFactory::FakeSessionFactory() = default;

OSStatus FakeSessionFactory::create(uint32_t, uint32_t, CodecType, const EncoderSpecification* spec,
                                    std::unique_ptr<CompressionSession>* session) {
  {
    std::lock_guard lock(record->mu);
    record->creates.push_back(spec ? std::optional<EncoderSpecification>(*spec) : std::nullopt);
  }
  OSStatus st = kNoErr;
  if (!create_statuses.empty()) {
    // Each call uses up one status: with {kEncoderFailedErr, kNoErr} the first create fails,
    // leaving *session untouched, and the second succeeds.
    st = create_statuses.front();
    create_statuses.erase(create_statuses.begin());
  }
  if (st != kNoErr) return st;
  *session = std::make_unique<FakeSession>(*this);
  return kNoErr;
}

}  // namespace app_lib::platform::encoder
