// The capture group of application commands: targets and thumbnails, and the
// native screen share (video and system audio, preview, errors, statistics).
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "capture/engine/commands.hpp"
#include "capture/engine/share.hpp"
#include "capture/state.hpp"
#include "capture/stats.hpp"
#include "commands/commands.hpp"

namespace app_lib::commands {

namespace {

namespace macos = app_lib::capture::macos;
namespace cap = app_lib::capture;

// An empty optional becomes JSON null, so the page can tell "no text" from an empty string, which
// stays a string.
Reply optional_text(std::optional<std::string> text) { return text ? Reply(Json(std::move(*text))) : kNullReply; }

// The list arrives as JSON text and is parsed so that it goes out as a value, not a quoted string.
// Text that does not parse throws, and run_command turns that into a rejected call.
Result<Reply> list_capture_targets(Call&) { return Reply(Json::parse(macos::list_capture_targets())); }

Result<Reply> get_capture_thumbnail(Call& c) {
  TOLVA_TRY(target_id, c.args.text("targetId"));
  auto url = macos::get_capture_thumbnail(target_id);
  if (!url) return framework::make_error(url.error());
  return Reply(Json(std::move(url.value())));
}

// The application as the capture threads reach it (their event closure and
// the preview channel). Cut at exit, before the application goes: what a
// capture thread sends later finds nothing instead of a destroyed object.
class AppLink {
 public:
  explicit AppLink(framework::AppHandle* app) : app_(app) {}
  // An empty optional means the link was cut and f never ran. Otherwise it holds what f returned,
  // so a failed send stays distinct from a missing application.
  template <class F>
  auto with_app(F&& f) -> std::optional<decltype(f(std::declval<framework::AppHandle&>()))> {
    // The lock is held through the call to f, not just for the null test. A cut from another
    // thread waits until the running call returns, so the pointer stays valid throughout. The
    // mutex is not recursive: f must not use this same link.
    std::lock_guard lock(mu_);
    if (!app_) return std::nullopt;
    return f(*app_);
  }
  void cut() {
    std::lock_guard lock(mu_);
    app_ = nullptr;
  }
  // Gives out the bare pointer with the lock already released, which is enough for the identity
  // test in link_to. Work on the application goes through with_app.
  framework::AppHandle* app() {
    std::lock_guard lock(mu_);
    return app_;
  }

 private:
  std::mutex mu_;
  // Not owned; null once cut, and guarded by mu_.
  framework::AppHandle* app_;
};

// One link per process: the commands are plain functions that get only the
// call, and end_captures cuts the link at exit with no application at hand.
std::mutex g_link_mu;
// Guarded by g_link_mu, which link_to and end_captures take before the link's own mutex. Taking
// them in the reverse order could deadlock.
std::shared_ptr<AppLink> g_link;

// The link to this application, made on first use.
std::shared_ptr<AppLink> link_to(framework::AppHandle& app) {
  std::lock_guard lock(g_link_mu);
  // A cut link reports null and a link to another application reports a different address; both
  // are replaced. Otherwise the link is shared, so one cut reaches all its holders.
  if (!g_link || g_link->app() != &app) g_link = std::make_shared<AppLink>(&app);
  return g_link;
}

// The page's preview channel: binary messages to the channel's callback.
class PagePreviewChannel final : public cap::PreviewChannel {
 public:
  PagePreviewChannel(std::shared_ptr<AppLink> link, std::uint32_t id) : link_(std::move(link)), id_(id) {}
  bool send(std::span<const uint8_t> body) override {
    auto sent = link_->with_app([&](framework::AppHandle& app) {
      return app.send_channel_bytes(id_, framework::Bytes(body.begin(), body.end())).ok();
    });
    // False covers both a cut link and a message the application refused.
    return sent.value_or(false);
  }

 private:
  std::shared_ptr<AppLink> link_;
  std::uint32_t id_;
};

Result<Reply> start_native_capture(Call& c) {
  macos::StartCaptureArgs a;
  {
    TOLVA_TRY(target_id, c.args.text("targetId"));
    TOLVA_TRY(ip, c.args.text("ip"));
    TOLVA_TRY(port, c.args.u16("port"));
    TOLVA_TRY(ssrc, c.args.u32("ssrc"));
    TOLVA_TRY(payload_type, c.args.u8("payloadType"));
    TOLVA_TRY(bitrate_bps, c.args.u32("bitrateBps"));
    TOLVA_TRY(max_width, c.args.u32("maxWidth"));
    TOLVA_TRY(max_height, c.args.u32("maxHeight"));
    TOLVA_TRY(fps, c.args.u32("fps"));
    TOLVA_TRY(codec, c.args.text("codec"));
    TOLVA_TRY(h264_baseline, c.args.boolean("h264Baseline"));
    TOLVA_TRY(svc, c.args.boolean("svc"));
    TOLVA_TRY(ssrc_lo, c.args.opt_u32("ssrcLo"));
    TOLVA_TRY(ssrc_mid, c.args.opt_u32("ssrcMid"));
    TOLVA_TRY(rtx_ssrc, c.args.opt_u32("rtxSsrc"));
    TOLVA_TRY(rtx_pt, c.args.opt_u8("rtxPt"));
    TOLVA_TRY(srtp_send_key, c.args.opt_text("srtpSendKey"));
    TOLVA_TRY(srtp_recv_key, c.args.opt_text("srtpRecvKey"));
    // Designated initialisers must follow the declaration order of StartCaptureArgs, so a field
    // moved there has to move here too.
    a = {.target_id = std::move(target_id),
         .ip = std::move(ip),
         .port = port,
         .ssrc = ssrc,
         .payload_type = payload_type,
         .bitrate_bps = bitrate_bps,
         .max_width = max_width,
         .max_height = max_height,
         .fps = fps,
         .codec = std::move(codec),
         .h264_baseline = h264_baseline,
         .svc = svc,
         .ssrc_lo = ssrc_lo,
         .ssrc_mid = ssrc_mid,
         .rtx_ssrc = rtx_ssrc,
         .rtx_pt = rtx_pt,
         .srtp_send_key = std::move(srtp_send_key),
         .srtp_recv_key = std::move(srtp_recv_key)};
  }
  // The closure holds a share of the link instead of a pointer to the application, since it may be
  // called after this command has returned.
  macos::EmitFn emit = [link = link_to(c.app())](std::string_view event,
                                                 const nlohmann::json& payload) -> std::optional<std::string> {
    // The payload is a different JSON type from the framework's, so it crosses as text. Its keys
    // were sorted by name, and the page receives them in that order.
    auto sent = link->with_app([&](framework::AppHandle& app) { return app.emit(event, Json::parse(payload.dump())); });
    // Two layers are unwrapped: the optional tells whether the application was there, the result
    // inside whether the emit worked. Returning nothing means success.
    if (!sent) return std::string("the application has ended");
    if (!*sent) return sent->error();
    return std::nullopt;
  };
  // Here a value means refusal and empty means started, the reverse of a Result.
  if (auto refused = macos::start_native_capture(a, std::move(emit))) return framework::make_error(*refused);
  return kNullReply;
}

Result<Reply> stop_native_capture(Call&) {
  macos::stop_native_capture();
  return kNullReply;
}

Result<Reply> stop_native_capture_sync(Call&) {
  macos::stop_native_capture_sync();
  return kNullReply;
}

Result<Reply> start_native_audio(Call& c) {
  macos::StartAudioArgs a;
  {
    TOLVA_TRY(target_id, c.args.text("targetId"));
    TOLVA_TRY(ip, c.args.text("ip"));
    TOLVA_TRY(port, c.args.u16("port"));
    TOLVA_TRY(ssrc, c.args.u32("ssrc"));
    TOLVA_TRY(payload_type, c.args.u8("payloadType"));
    TOLVA_TRY(srtp_key, c.args.opt_text("srtpKey"));
    // Initialised by position: the two leading strings could be swapped without a compile error.
    a = {std::move(target_id), std::move(ip), port, ssrc, payload_type, std::move(srtp_key)};
  }
  if (auto refused = macos::start_native_audio(a)) return framework::make_error(*refused);
  return kNullReply;
}

Result<Reply> stop_native_audio(Call&) {
  macos::stop_native_audio();
  return kNullReply;
}

Result<Reply> switch_capture_target(Call& c) {
  TOLVA_TRY(target_id, c.args.text("targetId"));
  macos::switch_capture_target(target_id);
  return kNullReply;
}

Result<Reply> get_native_capture_error(Call&) { return optional_text(cap::read_error(cap::CaptureKind::Video)); }

Result<Reply> get_native_audio_error(Call&) { return optional_text(cap::read_error(cap::CaptureKind::Audio)); }

Result<Reply> get_native_capture_stats(Call&) { return Reply(Json::parse(cap::stats::get_native_capture_stats())); }

Result<Reply> enable_native_capture_preview(Call& c) {
  TOLVA_TRY(channel, c.args.channel("channel"));
  cap::enable_preview(std::make_shared<PagePreviewChannel>(link_to(c.app()), channel));
  return kNullReply;
}

Result<Reply> disable_native_capture_preview(Call&) {
  cap::disable_preview();
  return kNullReply;
}

Result<Reply> detect_hw_video_codec(Call&) { return Reply(Json("h264")); }

Result<Reply> answer_false(Call&) { return Reply(Json(false)); }

// find_command turns away names longer than 30 characters before it looks here.
// disable_native_capture_preview has exactly 30, so a longer name needs that bound raised.
constexpr Command kCaptureCommands[] = {
    {"list_capture_targets", Runs::Blocking, list_capture_targets},
    {"get_capture_thumbnail", Runs::Blocking, get_capture_thumbnail},
    {"start_native_capture", Runs::Sync, start_native_capture},
    {"stop_native_capture", Runs::Sync, stop_native_capture},
    {"stop_native_capture_sync", Runs::Blocking, stop_native_capture_sync},
    {"start_native_audio", Runs::Sync, start_native_audio},
    {"stop_native_audio", Runs::Sync, stop_native_audio},
    {"switch_capture_target", Runs::Sync, switch_capture_target},
    {"get_native_capture_error", Runs::Sync, get_native_capture_error},
    {"get_native_audio_error", Runs::Sync, get_native_audio_error},
    {"get_native_capture_stats", Runs::Sync, get_native_capture_stats},
    {"enable_native_capture_preview", Runs::Sync, enable_native_capture_preview},
    {"disable_native_capture_preview", Runs::Sync, disable_native_capture_preview},
    {"detect_hw_video_codec", Runs::Async, detect_hw_video_codec},
    {"encoder_simulcast_enabled", Runs::Sync, answer_false},
    {"encoder_temporal_svc_enabled", Runs::Async, answer_false},
};

}  // namespace

std::span<const Command> capture_commands() { return kCaptureCommands; }

void end_captures() {
  // Captures stop first and the link is cut last, so what their threads send while stopping still
  // finds the application.
  macos::stop_all_captures();
  cap::disable_preview();
  std::lock_guard lock(g_link_mu);
  // Closures and channels may hold their own references, so the reset alone would leave them a
  // live pointer. Without a link there is nothing to cut.
  if (g_link) g_link->cut();
  g_link.reset();
}

}  // namespace app_lib::commands
