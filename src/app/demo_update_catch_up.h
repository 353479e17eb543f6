#pragma once

// The demo's self-update check after its start-up repair. The scheduled check (5 s after the
// start) waits for its next hour when it meets a running job, so on any link slower than
// the demo's own a player would never see its answer; the demo runs the check itself once the
// first check job has ended, as the player's button would. Plain state, fed one look at the
// launcher at a time.

namespace mirval::app {

class DemoUpdateCatchUp {
 public:
  enum class Step {
    Wait,      // a job runs, or the first check job has not begun yet
    RunCheck,  // the first check job has ended and no self-update check has run: run it now
    Settled,   // the repair and the self-update check have both ended
  };

  // One look at the launcher: whether a job (the check job or the self-update job) runs, and
  // whether the self-update job is that job.
  Step observe(bool job_running, bool self_update_running) {
    if (settled_) return Step::Settled;
    if (self_update_running) seen_update_ = true;
    if (job_running) {
      seen_job_ = true;
      return Step::Wait;
    }
    if (!seen_job_) return Step::Wait;
    if (!seen_update_) {
      seen_update_ = true;
      return Step::RunCheck;
    }
    settled_ = true;
    return Step::Settled;
  }

 private:
  bool seen_job_ = false;
  bool seen_update_ = false;
  bool settled_ = false;
};

}  // namespace mirval::app
