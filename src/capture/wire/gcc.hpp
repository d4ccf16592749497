// Bandwidth estimation of the video stream, in small pieces that each take the
// time from their caller (an instant or the server's arrival clock), so each
// can be driven alone:
//
//   match_feedback        transport-wide results matched with the send history
//                         (PacketResult: sent instant, size, arrival or lost).
//   InterArrival          packet groups (sent within 5 ms of the group's first)
//                         and the send / arrival deltas between groups.
//   TrendlineEstimator    accumulated and smoothed delay variation, the slope of
//                         its last 20 points, the modified trend.
//   OveruseDetector       over-use hypothesis against an adaptive threshold.
//   QueueDelayMonitor     how far the recent one-way delay stands above the
//                         lowest seen: a full queue shows a flat delay that the
//                         trendline cannot see, but this can.
//   AckedBitrateEstimator the rate the receiver actually got, from arrivals.
//   AimdRateControl       the delay-based rate: decreases to 85 % of the
//                         acknowledged rate, at most once per response interval;
//                         increases by up to 15 % per second above the link's
//                         last known capacity and by 5 % per second below it;
//                         never far above what got through.
//   DelayBasedBwe         the above, updated once per pass with feedback.
//   LossBasedControl      the loss-based rate from the loss seen in
//                         transport-wide feedback (packets sent since its last
//                         decrease, counted over windows large enough that light
//                         random loss does not read as 5 %), and from receiver
//                         reports' loss fraction while no such feedback comes.
//   update_loss_rate      the receiver-report rule: above 5 % -15 %, below 1 %
//                         + max / 33, in between hold.
//   rate_floor            lower bound of the loss-based rate for a maximum.
//
// Bounds never cross: when the configured maximum is below a lower bound, the
// maximum wins.
//
// Each piece has a header of its own under gcc/; this one includes them all.
#pragma once

#include "capture/wire/gcc/acked_bitrate.hpp"
#include "capture/wire/gcc/aimd_rate_control.hpp"
#include "capture/wire/gcc/delay_based_bwe.hpp"
#include "capture/wire/gcc/feedback.hpp"
#include "capture/wire/gcc/inter_arrival.hpp"
#include "capture/wire/gcc/loss_based_control.hpp"
#include "capture/wire/gcc/overuse_detector.hpp"
#include "capture/wire/gcc/queue_delay.hpp"
#include "capture/wire/gcc/rates.hpp"
#include "capture/wire/gcc/trendline.hpp"
