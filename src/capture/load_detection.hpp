#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/logger.hpp"
#include "base/wait_context.hpp"
#include "browser/protocol/page_events.hpp"
#include "browser/protocol/page_session.hpp"

namespace pantograph {

// The one-shot latch between the console callback, which sets it on the diagram's load
// notice, and the run's load wait.
class LoadSignal {
 public:
  // Never blocks; only the first signal has an effect. `document` is the page's document that
  // sent the notice (see PageSession::document()).
  void signal(std::uint64_t document = 0);
  // Waits until signalled or the context ends.
  WaitEnd wait(const WaitContext& context);
  // The document of the first signal.
  std::uint64_t document();

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool signalled_ = false;      // guarded by mutex_
  std::uint64_t document_ = 0;  // guarded by mutex_
};

// The diagram whose load notice the console callback looks for, and the latch that the notice
// sets. A run of several diagrams aims it at each in turn, each with a latch of its own: a
// notice for another name, the previous diagram's among them, sets nothing, and one that the
// callback matched just before the next aim sets only the previous diagram's latch.
class LoadTarget {
 public:
  LoadTarget(std::string name, std::shared_ptr<LoadSignal> loaded);
  // `lines`: where the console's lines go while the diagram is made beside others (none: out).
  void aim(std::string name, std::shared_ptr<LoadSignal> loaded, CapturedLines* lines = nullptr);
  // The latch of the diagram whose load notice `text` is exactly; null for any other text.
  std::shared_ptr<LoadSignal> matching(std::string_view text) const;
  CapturedLines* lines() const;

 private:
  static std::string notice(std::string_view name);
  mutable std::mutex mutex_;
  std::string notice_;                  // guarded by mutex_
  std::shared_ptr<LoadSignal> loaded_;  // guarded by mutex_
  CapturedLines* lines_ = nullptr;      // guarded by mutex_
};

// Listens to the page's console calls: logs every console entry at DEBUG and signals the latch
// of the diagram `target` is aimed at when an entry is exactly its load notice.
[[nodiscard]] Subscription watchConsole(PageSession& session, std::shared_ptr<LoadTarget> target);
// What the listener does with one console call.
void onConsoleCall(const events::ConsoleCalled& call, const LoadTarget& target);

// Waits on `loaded` for at most `limit` within the context. When the limit runs out first, logs
// the timeout line before it returns TimedOut; Done when the diagram's load notice ended the
// wait, Interrupted when the run's interruption did.
WaitEnd waitForLoad(LoadSignal& loaded, const WaitContext& context, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace pantograph
