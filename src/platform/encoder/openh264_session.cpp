// The software compression session: openh264 on a worker thread, libyuv for
// pixel-format conversion and scaling.
#include "platform/encoder/h264_session.hpp"

#include <wels/codec_api.h>

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

namespace app_lib::platform::encoder {

const char* property_key_name(PropertyKey key) {
  switch (key) {
    case PropertyKey::RealTime: return "kVTCompressionPropertyKey_RealTime";
    case PropertyKey::PrioritizeEncodingSpeedOverQuality:
      return "kVTCompressionPropertyKey_PrioritizeEncodingSpeedOverQuality";
    case PropertyKey::AllowFrameReordering: return "kVTCompressionPropertyKey_AllowFrameReordering";
    case PropertyKey::ProfileLevel: return "kVTCompressionPropertyKey_ProfileLevel";
    case PropertyKey::MaxKeyFrameInterval: return "kVTCompressionPropertyKey_MaxKeyFrameInterval";
    case PropertyKey::MaxKeyFrameIntervalDuration: return "kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration";
    case PropertyKey::ExpectedFrameRate: return "kVTCompressionPropertyKey_ExpectedFrameRate";
    case PropertyKey::AverageBitRate: return "kVTCompressionPropertyKey_AverageBitRate";
    case PropertyKey::DataRateLimits: return "kVTCompressionPropertyKey_DataRateLimits";
  }
  return "unknown";
}

OSStatus BytesFormatDescription::h264_parameter_set_at_index(size_t index, const uint8_t** data, size_t* size,
                                                             size_t* count, int* nal_header_length) const {
  if (count) *count = sets_.size();
  if (nal_header_length) *nal_header_length = nal_header_length_;
  if (data || size) {
    if (index >= sets_.size()) return kParameterErr;
    if (data) *data = sets_[index].data();
    if (size) *size = sets_[index].size();
  }
  return kNoErr;
}

OSStatus BytesBlockBuffer::copy_data_bytes(size_t offset, size_t length, uint8_t* destination) const {
  if (offset > bytes_.size() || length > bytes_.size() - offset) return kBlockBufferBadOffsetErr;
  if (length) std::memcpy(destination, bytes_.data() + offset, length);
  return kNoErr;
}

namespace {

struct I420Storage {
  std::vector<uint8_t> bytes;
  uint32_t width = 0, height = 0;
  uint8_t* y() { return bytes.data(); }
  uint8_t* u() { return bytes.data() + size_t(width) * height; }
  uint8_t* v() { return u() + size_t(chroma_w()) * chroma_h(); }
  int chroma_w() const { return int((width + 1) / 2); }
  int chroma_h() const { return int((height + 1) / 2); }
  void resize(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    bytes.resize(size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2));
  }
};

}  // namespace

PixelBufferRef make_i420_buffer(uint32_t width, uint32_t height) {
  auto storage = std::make_shared<I420Storage>();
  storage->resize(width, height);
  std::fill(storage->y(), storage->u(), uint8_t(16));
  std::fill(storage->u(), storage->bytes.data() + storage->bytes.size(), uint8_t(128));
  auto buf = std::make_shared<PixelBuffer>();
  buf->format = PixelFormat::I420;
  buf->width = width;
  buf->height = height;
  buf->planes = {storage->y(), storage->u(), storage->v()};
  buf->strides = {int(width), storage->chroma_w(), storage->chroma_w()};
  buf->owner = storage;
  return buf;
}

PixelBufferRef make_bgra_buffer(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(width) * height * 4);
  for (size_t i = 0; i < bytes->size(); i += 4) {
    (*bytes)[i] = b;
    (*bytes)[i + 1] = g;
    (*bytes)[i + 2] = r;
    (*bytes)[i + 3] = 255;
  }
  auto buf = std::make_shared<PixelBuffer>();
  buf->format = PixelFormat::BGRA;
  buf->width = width;
  buf->height = height;
  buf->planes = {bytes->data(), nullptr, nullptr};
  buf->strides = {int(width * 4), 0, 0};
  buf->owner = bytes;
  return buf;
}

namespace {

// What the properties have asked for; read when the encoder starts.
struct Config {
  bool speed_over_quality = false;
  ProfileLevel profile = ProfileLevel::H264_High_AutoLevel;
  int32_t max_key_interval = 0;          // frames; 0 = not set
  int32_t max_key_interval_seconds = 0;  // 0 = not set
  int32_t expected_fps = 0;              // 0 = not set
  int32_t average_bps = 0;               // 0 = not set
  int32_t max_bps = 0;                   // 0 = no limit
};

struct Job {
  PixelBufferRef image;
  int64_t pts_ms = 0;
  int64_t pts_us = 0;
  bool force_key = false;
  OutputHandler handler;
};

int64_t to_us(CMTime t) {
  if (t.timescale <= 0) return 0;
  return int64_t((__int128)t.value * 1000000 / t.timescale);
}

// One encoder thread (and slice) per core, up to 8: on a busy machine a 1080p60
// share with half the cores' threads got too little of the processor to keep up.
int encoder_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return int(std::clamp(n, 1u, 8u));
}

class OpenH264Session final : public CompressionSession {
 public:
  OpenH264Session(uint32_t width, uint32_t height) : width_(width), height_(height) {
    worker_ = std::thread([this] { run(); });
  }

  ~OpenH264Session() override { invalidate(); }

  OSStatus set_property(PropertyKey key, const PropertyValue& value) override {
    std::lock_guard lock(mu_);
    if (invalid_) return kInvalidSessionErr;
    auto as_bool = std::get_if<bool>(&value);
    auto as_int = std::get_if<int32_t>(&value);
    switch (key) {
      case PropertyKey::RealTime:
        // This encoder only encodes in real time.
        if (!as_bool) return kParameterErr;
        return *as_bool ? kNoErr : kPropertyNotSupportedErr;
      case PropertyKey::PrioritizeEncodingSpeedOverQuality:
        if (!as_bool) return kParameterErr;
        if (started_) return kPropertyNotSupportedErr;
        cfg_.speed_over_quality = *as_bool;
        return kNoErr;
      case PropertyKey::AllowFrameReordering:
        // This encoder never reorders frames (no B-frames).
        if (!as_bool) return kParameterErr;
        return *as_bool ? kPropertyNotSupportedErr : kNoErr;
      case PropertyKey::ProfileLevel: {
        auto p = std::get_if<ProfileLevel>(&value);
        if (!p) return kParameterErr;
        if (started_) return *p == cfg_.profile ? kNoErr : kPropertyNotSupportedErr;
        cfg_.profile = *p;
        return kNoErr;
      }
      case PropertyKey::MaxKeyFrameInterval:
        if (!as_int || *as_int < 0) return kParameterErr;
        if (started_) return kPropertyNotSupportedErr;
        cfg_.max_key_interval = *as_int;
        return kNoErr;
      case PropertyKey::MaxKeyFrameIntervalDuration:
        if (!as_int || *as_int < 0) return kParameterErr;
        if (started_) return kPropertyNotSupportedErr;
        cfg_.max_key_interval_seconds = *as_int;
        return kNoErr;
      case PropertyKey::ExpectedFrameRate:
        if (!as_int || *as_int <= 0) return kParameterErr;
        if (started_) return kPropertyNotSupportedErr;
        cfg_.expected_fps = *as_int;
        return kNoErr;
      case PropertyKey::AverageBitRate:
        // The encoder's rate control needs a positive rate.
        if (!as_int || *as_int <= 0) return kParameterErr;
        cfg_.average_bps = *as_int;
        rate_changed_ = true;
        return kNoErr;
      case PropertyKey::DataRateLimits: {
        auto arr = std::get_if<std::vector<int32_t>>(&value);
        if (!arr || arr->size() != 2 || (*arr)[0] < 0 || (*arr)[1] <= 0) return kParameterErr;
        int64_t bps = int64_t((*arr)[0]) * 8 / (*arr)[1];
        cfg_.max_bps = int32_t(std::min<int64_t>(bps, std::numeric_limits<int32_t>::max()));
        rate_changed_ = true;
        return kNoErr;
      }
    }
    return kPropertyNotSupportedErr;
  }

  OSStatus prepare_to_encode_frames() override {
    std::lock_guard lock(mu_);
    return invalid_ ? kInvalidSessionErr : kNoErr;
  }

  OSStatus encode_frame(PixelBufferRef image, CMTime pts, CMTime, const FrameOptions* options,
                        OutputHandler handler) override {
    if (!image || !handler || image->width == 0 || image->height == 0) return kParameterErr;
    std::lock_guard lock(mu_);
    if (invalid_) return kInvalidSessionErr;
    Job job;
    job.image = std::move(image);
    job.pts_us = to_us(pts);
    job.pts_ms = job.pts_us / 1000;
    job.force_key = options && options->force_key_frame;
    job.handler = std::move(handler);
    queue_.push_back(std::move(job));
    cv_.notify_all();
    return kNoErr;
  }

  OSStatus complete_frames(CMTime until) override {
    const int64_t limit = to_us(until);
    std::unique_lock lock(mu_);
    if (invalid_) return kInvalidSessionErr;
    done_cv_.wait(lock, [&] {
      if (invalid_) return true;
      if (busy_ && busy_pts_us_ <= limit) return false;
      return std::none_of(queue_.begin(), queue_.end(), [&](const Job& j) { return j.pts_us <= limit; });
    });
    return kNoErr;
  }

  void invalidate() override {
    {
      std::lock_guard lock(mu_);
      if (invalid_) return;
      invalid_ = true;
      queue_.clear();
      cv_.notify_all();
      done_cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    if (encoder_) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
      encoder_ = nullptr;
    }
  }

 private:
  void run() {
    for (;;) {
      Job job;
      Config cfg;
      bool rate_changed = false;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return invalid_ || !queue_.empty(); });
        if (invalid_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        busy_pts_us_ = job.pts_us;
        started_ = true;
        cfg = cfg_;
        rate_changed = rate_changed_;
        rate_changed_ = false;
      }
      process(job, cfg, rate_changed);
      job = Job{};  // the image and the handler go before the waiters are told
      {
        std::lock_guard lock(mu_);
        busy_ = false;
        done_cv_.notify_all();
      }
    }
  }

  bool start_encoder(const Config& cfg) {
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) {
      encoder_ = nullptr;
      return false;
    }
    int trace = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    SEncParamExt p;
    encoder_->GetDefaultParams(&p);
    const int fps = cfg.expected_fps > 0 ? cfg.expected_fps : 30;
    const bool high = cfg.profile == ProfileLevel::H264_High_AutoLevel;
    // Screen-content mode's full-frame static and scroll analysis costs about
    // 40 % more CPU per 1080p frame; above 30 fps a share is about motion, and
    // camera mode is what keeps 60 fps within one frame interval on a busy machine.
    p.iUsageType = fps > 30 ? CAMERA_VIDEO_REAL_TIME : SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = int(width_);
    p.iPicHeight = int(height_);
    p.iTargetBitrate = cfg.average_bps > 0 ? cfg.average_bps : 2'000'000;
    p.iMaxBitrate = cfg.max_bps > 0 ? std::max(cfg.max_bps, p.iTargetBitrate) : UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = float(fps);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.iComplexityMode = cfg.speed_over_quality ? LOW_COMPLEXITY : MEDIUM_COMPLEXITY;
    unsigned intra = 0;
    if (cfg.max_key_interval > 0) intra = unsigned(cfg.max_key_interval);
    if (cfg.max_key_interval_seconds > 0) {
      unsigned by_time = unsigned(cfg.max_key_interval_seconds) * unsigned(fps);
      intra = intra ? std::min(intra, by_time) : by_time;
    }
    p.uiIntraPeriod = intra;
    p.iNumRefFrame = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bPrefixNalAddingCtrl = false;
    p.bEnableSSEI = false;
    p.bSimulcastAVC = false;
    p.iPaddingFlag = 0;
    p.iEntropyCodingModeFlag = high ? 1 : 0;
    // The rate control may skip a frame to hold the rate; a skipped frame reaches
    // its handler without a sample, as a dropped frame.
    p.bEnableFrameSkip = true;
    p.bEnableDenoise = false;
    // Background and scene-change detection run on the whole picture before
    // the slices are shared out, on one thread; at 60 fps on a busy machine
    // that serial part is what holds the rate back (about 1 ms of each 1080p
    // frame, 3–4 fps under load), so camera mode goes without them. The
    // library has no background detection for screen content (it turns it
    // off), so only scene changes are looked for there.
    const bool analyse = p.iUsageType == SCREEN_CONTENT_REAL_TIME;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.bEnableSceneChangeDetect = analyse;
    p.bEnableLongTermReference = false;
    // Screen-content mode's analysis of the whole picture runs on one thread
    // before the slices: more threads leave its time per 1080p frame where it
    // is (about 10 ms) and add about half again to the processor time.
    p.iMultipleThreadIdc = analyse ? 1 : (unsigned short)encoder_threads();
    auto& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = int(width_);
    layer.iVideoHeight = int(height_);
    layer.fFrameRate = float(fps);
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iMaxBitrate;
    layer.uiProfileIdc = high ? PRO_HIGH : PRO_BASELINE;
    layer.uiLevelIdc = LEVEL_UNKNOWN;
    layer.sSliceArgument.uiSliceMode = p.iMultipleThreadIdc > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = p.iMultipleThreadIdc > 1 ? p.iMultipleThreadIdc : 1;
    if (encoder_->InitializeExt(&p) != 0) {
      WelsDestroySVCEncoder(encoder_);
      encoder_ = nullptr;
      return false;
    }
    int fmt = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);
    applied_avg_ = p.iTargetBitrate;
    applied_max_ = p.iMaxBitrate;
    return true;
  }

  void apply_rates(const Config& cfg) {
    const int avg = cfg.average_bps > 0 ? cfg.average_bps : applied_avg_;
    const int max = cfg.max_bps > 0 ? std::max(cfg.max_bps, avg) : UNSPECIFIED_BIT_RATE;
    // Raise the ceiling before the rate and lower it after, so the two never cross.
    SBitrateInfo info{SPATIAL_LAYER_ALL, 0};
    if (max == UNSPECIFIED_BIT_RATE || max >= applied_max_) {
      info.iBitrate = max;
      encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &info);
    }
    info.iBitrate = avg;
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &info);
    if (max != UNSPECIFIED_BIT_RATE && max < applied_max_) {
      info.iBitrate = max;
      encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &info);
    }
    applied_avg_ = avg;
    applied_max_ = max;
  }

  // Brings the image to I420 at the session size; returns the picture planes.
  bool to_picture(const PixelBuffer& img, SSourcePicture& pic) {
    const bool same_size = img.width == width_ && img.height == height_;
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int sy = 0, su = 0, sv = 0;
    if (img.format == PixelFormat::I420) {
      y = img.planes[0], u = img.planes[1], v = img.planes[2];
      sy = img.strides[0], su = img.strides[1], sv = img.strides[2];
    } else {
      source_.resize(img.width, img.height);
      if (img.format == PixelFormat::NV12) {
        // The luma plane is encoded where it lies; only the interleaved chroma
        // is split into the two planes the encoder reads.
        libyuv::SplitUVPlane(img.planes[1], img.strides[1], source_.u(), source_.chroma_w(), source_.v(),
                             source_.chroma_w(), source_.chroma_w(), source_.chroma_h());
        y = img.planes[0];
        sy = img.strides[0];
      } else {
        if (libyuv::ARGBToI420(img.planes[0], img.strides[0], source_.y(), int(source_.width), source_.u(),
                               source_.chroma_w(), source_.v(), source_.chroma_w(), int(img.width),
                               int(img.height)) != 0)
          return false;
        y = source_.y();
        sy = int(source_.width);
      }
      u = source_.u(), v = source_.v();
      su = sv = source_.chroma_w();
    }
    if (!same_size) {
      scaled_.resize(width_, height_);
      if (libyuv::I420Scale(y, sy, u, su, v, sv, int(img.width), int(img.height), scaled_.y(), int(width_), scaled_.u(),
                            scaled_.chroma_w(), scaled_.v(), scaled_.chroma_w(), int(width_), int(height_),
                            libyuv::kFilterBilinear) != 0)
        return false;
      y = scaled_.y(), u = scaled_.u(), v = scaled_.v();
      sy = int(width_), su = sv = scaled_.chroma_w();
    }
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = int(width_);
    pic.iPicHeight = int(height_);
    pic.pData[0] = const_cast<uint8_t*>(y);
    pic.pData[1] = const_cast<uint8_t*>(u);
    pic.pData[2] = const_cast<uint8_t*>(v);
    pic.iStride[0] = sy;
    pic.iStride[1] = su;
    pic.iStride[2] = sv;
    return true;
  }

  void process(Job& job, const Config& cfg, bool rate_changed) {
    if (!encoder_ && !start_encoder(cfg)) {
      job.handler(kEncoderFailedErr, 0, nullptr);
      return;
    }
    if (rate_changed) apply_rates(cfg);
    SSourcePicture pic;
    if (!to_picture(*job.image, pic)) {
      job.handler(kParameterErr, 0, nullptr);
      return;
    }
    // The source buffer can hold the luma plane being encoded: it is let go
    // of once the frame is encoded.
    pic.uiTimeStamp = job.pts_ms;
    // The encoder counts its key-frame interval in frames; the interval in
    // seconds is held here, by presentation time, so that a slow frame rate
    // still gets a key frame at least that often.
    const bool key_due = cfg.max_key_interval_seconds > 0 && last_idr_us_ &&
                         job.pts_us - *last_idr_us_ >= int64_t(cfg.max_key_interval_seconds) * 1'000'000;
    if (job.force_key || key_due) encoder_->ForceIntraFrame(true);
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    const bool encoded = encoder_->EncodeFrame(&pic, &info) == cmResultSuccess;
    job.image.reset();
    if (!encoded) {
      job.handler(kEncoderFailedErr, 0, nullptr);
      return;
    }
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
      job.handler(kNoErr, kEncodeInfoAsynchronous | kEncodeInfoFrameDropped, nullptr);
      return;
    }
    std::vector<std::vector<uint8_t>> sets;
    std::vector<uint8_t> data;
    data.reserve(size_t(std::max(info.iFrameSizeInBytes, 0)));
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      const uint8_t* p = layer.pBsBuf;
      for (int n = 0; n < layer.iNalCount; ++n) {
        const size_t len = size_t(layer.pNalLengthInByte[n]);
        size_t skip = 0;
        while (skip < len && skip < 4 && p[skip] == 0) ++skip;
        if (skip < len && p[skip] == 1 && skip >= 2)
          ++skip;
        else
          skip = 0;
        const uint8_t* nal = p + skip;
        const size_t nal_len = len - skip;
        p += len;
        if (nal_len == 0) continue;
        const int type = nal[0] & 0x1F;
        if (type == 7 || type == 8) {
          sets.emplace_back(nal, nal + nal_len);
        } else {
          const uint32_t n32 = uint32_t(nal_len);
          const uint8_t prefix[4] = {uint8_t(n32 >> 24), uint8_t(n32 >> 16), uint8_t(n32 >> 8), uint8_t(n32)};
          data.insert(data.end(), prefix, prefix + 4);
          data.insert(data.end(), nal, nal + nal_len);
        }
      }
    }
    if (!sets.empty()) format_ = std::make_shared<BytesFormatDescription>(std::move(sets), 4);
    if (info.eFrameType == videoFrameTypeIDR) last_idr_us_ = job.pts_us;
    if (data.empty()) {
      job.handler(kNoErr, kEncodeInfoAsynchronous | kEncodeInfoFrameDropped, nullptr);
      return;
    }
    SampleBuffer sample;
    sample.attachments = std::vector<SampleAttachments>{{info.eFrameType != videoFrameTypeIDR}};
    sample.format = format_;
    sample.data = std::make_shared<BytesBlockBuffer>(std::move(data));
    job.handler(kNoErr, kEncodeInfoAsynchronous, &sample);
  }

  const uint32_t width_, height_;

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<Job> queue_;
  Config cfg_;
  bool rate_changed_ = false;
  bool started_ = false;
  bool busy_ = false;
  int64_t busy_pts_us_ = 0;
  bool invalid_ = false;

  // Worker-thread state.
  ISVCEncoder* encoder_ = nullptr;
  int applied_avg_ = 0;
  int applied_max_ = 0;
  I420Storage source_, scaled_;
  std::shared_ptr<const FormatDescription> format_;
  std::optional<int64_t> last_idr_us_;

  std::thread worker_;
};

class OpenH264Factory final : public SessionFactory {
 public:
  // The rate control of this encoder is always the low-latency kind, so the
  // requirement changes nothing.
  OSStatus create(uint32_t width, uint32_t height, CodecType codec, const EncoderSpecification*,
                  std::unique_ptr<CompressionSession>* session) override {
    if (!session) return kParameterErr;
    session->reset();
    if (codec != CodecType::H264) return kCouldNotFindEncoderErr;
    // openh264 works on whole macroblocks of 4:2:0 video: even sizes only.
    if (width < 16 || height < 16 || width > 8192 || height > 8192 || (width | height) & 1) return kParameterErr;
    *session = std::make_unique<OpenH264Session>(width, height);
    return kNoErr;
  }
};

}  // namespace

SessionFactory& default_session_factory() {
  static OpenH264Factory factory;  // holds no state: one serves every caller
  return factory;
}

}  // namespace app_lib::platform::encoder
