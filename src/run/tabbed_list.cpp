#include "run/tabbed_list.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "capture/capture.hpp"
#include "run/diagram_step.hpp"

namespace pantograph {

namespace {

// One tab of the list and what watches it; busy while a thread of its own makes a diagram there.
struct Slot {
  std::unique_ptr<Page> page;
  std::unique_ptr<PageWatchers> watchers;
  std::optional<BoxSize> initialView;
  std::thread worker;
  bool busy = false;
  bool madeOne = false;
};

// A diagram made, as its thread reports it.
struct Made {
  std::size_t slot = 0;
  std::size_t diagram = 0;
  Result<void> made;
  std::chrono::steady_clock::duration took{};
};

// The run of a list over several tabs. The main thread hands out the diagrams, opens the tabs and
// decides what a failure means (a fresh tab, the browser started again, the end of the list); a
// thread per diagram under way makes it in its tab. Each diagram's lines are kept apart and
// written, all of them together, in the list's order once it has ended.
class TabbedList {
 public:
  TabbedList(Browser& browser, std::unique_ptr<Page>& first, PageWatchers& firstWatchers, const RunOptions& options,
             const WaitContext& run, RunTally& tally)
      : browser_(browser),
        options_(options),
        run_(run),
        tally_(tally),
        firstWatchers_(firstWatchers),
        lines_(options.names.size()),
        finished_(options.names.size(), false),
        attempts_(options.names.size()) {
    slots_.resize(static_cast<std::size_t>(std::min<std::size_t>(options.tabs, options.names.size())));
    slots_[0].page = std::move(first);
  }

  RunOutcome run() {
    // The first diagram alone, through its history check and any login: a page opened before the
    // login would bring session cookies of its own into the browser's one jar.
    start(0);
    handle(next());
    while (true) {
      if (!ended_ && !restartWanted_) fill();
      if (busyCount() == 0) {
        if (restartWanted_) {
          restartWanted_ = false;
          restart();
          continue;
        }
        break;
      }
      handle(next());
    }
    for (std::size_t i = handedOut_; i < options_.names.size(); ++i) notMade(i);
    // The attempts in the list's order, however the tabs finished them.
    std::string missing;
    std::size_t missingCount = 0;
    for (RunTally::Attempt& attempt : attempts_) {
      if (!attempt.written) {
        missing += (missing.empty() ? "" : ", ") + attempt.name;
        ++missingCount;
      }
      tally_.attempts.push_back(std::move(attempt));
    }
    if (ended_) return failedRun(*ended_);
    if (missingCount > 0) {
      return failedRun(Error(std::to_string(missingCount) + " of " + std::to_string(options_.names.size()) +
                             " thumbnails not written: " + missing));
    }
    return RunOutcome{};
  }

 private:
  PageWatchers& watchersOf(Slot& slot) { return &slot == &slots_[0] ? firstWatchers_ : *slot.watchers; }

  std::size_t busyCount() const {
    std::size_t busy = 0;
    for (const Slot& slot : slots_) busy += slot.busy ? 1 : 0;
    return busy;
  }

  // Hands the next diagrams to the tabs that are free, opening the tabs they need.
  void fill() {
    for (Slot& slot : slots_) {
      if (handedOut_ >= options_.names.size() || run_.interrupted()) return;
      if (slot.busy) continue;
      if (!slot.page) {
        if (!slot.watchers) slot.watchers = std::make_unique<PageWatchers>(options_, browser_);
        auto opened = browser_.pageBeside(run_, slot.watchers->watch());
        if (!opened) {
          // No more tabs: the list goes on in those it has.
          log.debug("[DEBUG] Could not open another tab: " + opened.error().text());
          if (busyCount() == 0 && !slots_[0].page) ended_ = opened.error();
          return;
        }
        slot.page = std::move(*opened);
        slot.madeOne = false;
        slot.initialView.reset();
      }
      start(static_cast<std::size_t>(&slot - slots_.data()));
    }
  }

  void start(std::size_t index) {
    Slot& slot = slots_[index];
    const std::size_t diagram = handedOut_++;
    slot.busy = true;
    if (!slot.initialView) {
      auto view = viewSize(slot.page->session(), slot.page->context());
      if (view) slot.initialView = *view;
    }
    slot.worker = std::thread([this, &slot, index, diagram] {
      const LineCapture capture(&lines_[diagram]);
      Made result{index, diagram, {}, {}};
      const DiagramRequest request = diagramRequest(options_, options_.names[diagram]);
      PageWatchers& watchers = watchersOf(slot);
      watchers.aim(request.name, &lines_[diagram]);
      if (slot.madeOne) {
        // A scale drawn for the tab's previous diagram would win over the view's size.
        if (options_.size.given()) (void)clearScaledView(slot.page->session(), slot.page->context());
        if (slot.initialView) (void)resizeView(slot.page->session(), *slot.initialView, slot.page->context());
      }
      const auto started = std::chrono::steady_clock::now();
      bool viewOpened = false;
      result.made = makeThumbnail(*slot.page, watchers, options_, request, PauseEnds{&watchers.loaded(), watchers.events(), true},
                                  &viewOpened, &gate_);
      result.took = std::chrono::steady_clock::now() - started;
      reportDroppedConsole(*slot.page);
      if (!result.made && !viewOpened && !run_.interrupted() && !slot.page->session().ended()) probeTab(*slot.page);
      std::lock_guard lock(mutex_);
      made_.push_back(std::move(result));
      changed_.notify_all();
    });
  }

  Made next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !made_.empty(); });
    Made result = std::move(made_.front());
    made_.pop_front();
    return result;
  }

  void handle(Made result) {
    Slot& slot = slots_[result.slot];
    slot.worker.join();
    slot.busy = false;
    slot.madeOne = true;
    const std::string& name = options_.names[result.diagram];
    attempts_[result.diagram] = {name, result.made.has_value(), result.took};
    if (!result.made) {
      const LineCapture capture(&lines_[result.diagram]);
      const Error error = causeOf(result.made.error(), *slot.page, run_);
      log.error("[ERROR] ", error.wrap("diagram " + name).text());
      if (error.is(ErrorKind::PageCrashed)) ++tally_.pageCrashes;
      if (error.is(ErrorKind::Interrupted)) {
        if (!ended_) ended_ = error;
      } else if (pageGone(error)) {
        // The diagram is not tried again; its tab is replaced when a diagram needs it.
        if (handedOut_ < options_.names.size() && !ended_) {
          auto fresh = browser_.freshPage(std::move(slot.page), run_, watchersOf(slot).watch());
          if (fresh) {
            slot.page = std::move(*fresh);
            slot.madeOne = false;
          } else {
            log.debug("[DEBUG] No fresh tab: " + fresh.error().text());
          }
        }
      } else if (error.is(ErrorKind::ConnectionLost) && !ended_) {
        // Every diagram under way fails with the browser; once they all have, the browser the run
        // started is started again, once per run, and the list goes on. Any other loss ends it.
        if (!restarted_ && handedOut_ < options_.names.size()) {
          restartWanted_ = true;
          restartCause_ = error;
        } else if (!restartWanted_) {
          ended_ = error;
        }
      }
    }
    done(result.diagram);
  }

  void restart() {
    restarted_ = true;
    auto how = browser_.endedAfterLoss(run_);
    if (!how) {
      ended_ = *restartCause_;
      return;
    }
    for (Slot& slot : slots_) slot.page.reset();
    auto again = browser_.restart(*how, run_, firstWatchers_.watch());
    if (!again) {
      ended_ = again.error();
      return;
    }
    slots_[0].page = std::move(*again);
    slots_[0].madeOne = false;
    slots_[0].initialView.reset();
  }

  // A diagram that was never started: the error that ended the list.
  void notMade(std::size_t diagram) {
    const std::string& name = options_.names[diagram];
    const LineCapture capture(&lines_[diagram]);
    const Error why = ended_ ? *ended_ : run_.interruptionError();
    log.error("[ERROR] ", Error("not made: " + why.text(), why.kind()).wrap("diagram " + name).text());
    attempts_[diagram] = {name, false, std::nullopt};
    done(diagram);
  }

  // The diagram has ended: its lines, and those of the diagrams after it that have ended too, are
  // written in the list's order.
  void done(std::size_t diagram) {
    finished_[diagram] = true;
    while (printed_ < lines_.size() && finished_[printed_]) lines_[printed_++].flush();
  }

  Browser& browser_;
  const RunOptions& options_;
  const WaitContext& run_;
  RunTally& tally_;
  PageWatchers& firstWatchers_;
  LoginGate gate_;
  std::vector<Slot> slots_;
  std::vector<CapturedLines> lines_;
  std::vector<bool> finished_;
  std::size_t handedOut_ = 0;
  std::size_t printed_ = 0;
  std::vector<RunTally::Attempt> attempts_;  // by the diagram's place in the list
  // The failure that ends the list: every diagram not yet handed out is not made.
  std::optional<Error> ended_;
  bool restarted_ = false;
  bool restartWanted_ = false;
  std::optional<Error> restartCause_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Made> made_;  // guarded by mutex_
};

}  // namespace

RunOutcome makeThumbnailsInTabs(Browser& browser, std::unique_ptr<Page>& first, PageWatchers& watchers, const RunOptions& options,
                                const WaitContext& run, RunTally& tally) {
  TabbedList list(browser, first, watchers, options, run, tally);
  return list.run();
}

}  // namespace pantograph
