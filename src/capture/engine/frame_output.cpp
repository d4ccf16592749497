/*
 * Takes one length-prefixed H.264 frame, finds its NAL units and hands them to the RTP sender,
 * then updates the statistics and feeds the preview. The sender keeps state between frames: the
 * last parameter sets, repeated before an IDR frame that lacks them, and a range vector reused for
 * its capacity.
 */
#include "capture/engine/frame_output.hpp"

#include "capture/state.hpp"
#include "capture/stats.hpp"

namespace app_lib::capture::macos {

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

bool split_length_prefixed(std::span<const uint8_t> data, std::vector<std::pair<size_t, size_t>>& ranges) {
  ranges.clear();
  size_t off = 0;
  // The subtraction cannot wrap, since off advances only by lengths already checked. For 10 bytes
  // starting 0,0,0,3 the range is (4, 7); 3 bytes remain, too few for a prefix, and the loop ends.
  while (data.size() - off >= 4) {
    const size_t n = be32(data.data() + off);
    if (n == 0 || n > data.size() - off - 4) break;
    ranges.emplace_back(off + 4, off + 4 + n);
    off += 4 + n;
  }
  return !ranges.empty();
}

std::vector<uint8_t> build_preview_message(std::span<const uint8_t> data, bool keyframe, uint32_t fps, uint64_t seq) {
  std::vector<uint8_t> msg;
  // Start codes are as long as the prefixes they replace, so the units need no more than
  // data.size() bytes after the 12-byte header.
  msg.reserve(12 + data.size() + 16);
  msg.push_back(0);                 // codec: H.264
  msg.push_back(keyframe ? 1 : 0);  // key frame
  msg.push_back(0);                 // 10-bit
  msg.push_back(0);                 // reserved
  // The division comes first: at 60 fps the step is 16666, so seq 3 gives 49998.
  const uint64_t ts = seq * (1'000'000u / (fps == 0 ? 1u : fps));
  for (int i = 0; i < 8; ++i) msg.push_back(uint8_t(ts >> (8 * i)));
  size_t off = 0;
  while (data.size() - off >= 4) {
    const size_t n = be32(data.data() + off);
    if (n == 0 || n > data.size() - off - 4) break;
    msg.insert(msg.end(), {0, 0, 0, 1});
    msg.insert(msg.end(), data.begin() + ptrdiff_t(off + 4), data.begin() + ptrdiff_t(off + 4 + n));
    off += 4 + n;
  }
  return msg;
}

void send_encoded(wire::RtpSender& sender, vt::EncodedFrame frame, uint32_t fps, uint64_t& preview_seq) {
  auto& net = sender.net;
  const std::span<const uint8_t> data(frame.data);

  auto ranges = std::move(sender.nal_ranges);
  // Data without a readable prefix goes out whole as one unit.
  if (!split_length_prefixed(data, ranges)) ranges.assign(1, {0, data.size()});

  bool has_idr = false, has_sps = false;
  for (auto [b, e] : ranges) {
    if (b == e) continue;
    // The low five bits hold the NAL type: 5 is an IDR slice, 7 an SPS, 8 a PPS.
    const int type = data[b] & 0x1F;
    has_idr |= type == 5;
    has_sps |= type == 7;
  }
  if (has_sps) {
    // Cleared as a set, so a new SPS is not kept beside an old PPS.
    sender.param_sets.clear();
    for (auto [b, e] : ranges) {
      if (b == e) continue;
      const int type = data[b] & 0x1F;
      if (type == 7 || type == 8)
        sender.param_sets.emplace_back(data.begin() + ptrdiff_t(b), data.begin() + ptrdiff_t(e));
    }
  }

  const uint32_t ts = wire::rtp_ts_90k(frame.captured_at - net.stream_start());
  if (has_idr && !has_sps)
    for (const auto& set : sender.param_sets) sender.send_nalu(set, ts, false);
  if (!data.empty()) {
    // The last argument is true for the frame's final unit alone.
    for (size_t i = 0; i < ranges.size(); ++i)
      sender.send_nalu(data.subspan(ranges[i].first, ranges[i].second - ranges[i].first), ts, i + 1 == ranges.size());
  }
  sender.nal_ranges = std::move(ranges);

  net.maybe_send_sender_report();

  auto& st = stats::NATIVE_STATS;
  st.bytes_sent.fetch_add(data.size());
  st.frames_encoded.fetch_add(1);
  if (frame.keyframe) st.keyframes_emitted.fetch_add(1);

  if (PREVIEW_ACTIVE.load()) {
    if (auto channel = preview_channel()) {
      const auto msg = build_preview_message(data, frame.keyframe, fps, preview_seq);
      ++preview_seq;
      // A failed send switches the preview off, so later frames skip building messages.
      if (!channel->send(msg)) PREVIEW_ACTIVE.store(false);
    }
  }
}

}  // namespace app_lib::capture::macos
