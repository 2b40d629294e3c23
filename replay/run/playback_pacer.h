#ifndef QUORLIS_REPLAY_RUN_PLAYBACK_PACER_H
#define QUORLIS_REPLAY_RUN_PLAYBACK_PACER_H

#include <atomic>
#include <functional>
#include <optional>

namespace replay {

// Paces frame records to a playback speed: the first paced record anchors data time to wall time
// and latches the speed; each later record waits until its data time, scaled by the speed, has
// passed on the wall clock. A wait of more than a second is a gap in the data: it is warned
// about and skipped, moving the anchor past it.
class PlaybackPacer {
 public:
  // Steady-clock seconds.
  using Clock = std::function<double()>;
  // Sleeps the given number of seconds.
  using Sleeper = std::function<void(double)>;

  // The steady clock and a real sleep.
  PlaybackPacer();
  PlaybackPacer(Clock clock, Sleeper sleeper);

  // Waits as the record at `dataTime` asks and returns the delay in seconds: the time slept, the
  // skipped gap, or 0. A speed not above 0 never waits.
  double pace(double dataTime, const std::atomic<double>& speed);

 private:
  struct Anchor {
    double dataTime;
    double wallTime;
    double speed;
  };

  Clock clock_;
  Sleeper sleeper_;
  std::optional<Anchor> anchor_;
};

}  // namespace replay

#endif
