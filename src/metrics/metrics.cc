/*
 * Keeps one process-wide set of metric families behind an atomic pointer that stays null until
 * Enable publishes it. Each hook gets the set through On and does nothing when that is null;
 * otherwise it picks a series by its label values and updates it. HandlerRun spans a task: its
 * constructor raises the in-flight gauge, Finish records outcome and duration, and its destructor
 * lowers the gauge.
 */
#include "metrics/metrics.h"

#include <atomic>
#include <mutex>

namespace tarnhold::metrics {

namespace {

// Handler runs last from milliseconds (a status write) to the 900 s lego
// is given.
const std::vector<double> kHandlerBuckets = {0.005, 0.025, 0.1, 0.25, 0.5, 1,   2.5,
                                             5,     10,    30,  60,   120, 300, 900};

// Registers the families in the order they are rendered and keeps references to them; the registry
// owns them and must live as long. The two gauges without labels are resolved to their single
// series here, so their hooks skip the map look-up.
struct AgentMetrics {
  explicit AgentMetrics(Registry& r)
      : received(r.AddCounter("tarnhold_agent_events_received_total",
                              "Events decoded from the queues, by type.", {"type"})),
        finished(r.AddCounter("tarnhold_agent_events_finished_total",
                              "Handler tasks ended, by event type and outcome (success, failure, "
                              "retry).",
                              {"type", "outcome"})),
        dropped(r.AddCounter("tarnhold_agent_messages_dropped_total",
                             "Queue messages dropped without a handler, by reason (size, decode).",
                             {"reason"})),
        duration(r.AddHistogram("tarnhold_agent_handler_duration_seconds",
                                "Time from a handler task's start to its outcome.", {"handler"},
                                kHandlerBuckets)),
        in_flight(
            r.AddGauge("tarnhold_agent_tasks_in_flight", "Handler tasks running now.").With({})),
        worker_success(r.AddGauge("tarnhold_agent_worker_last_success_timestamp_seconds",
                                  "Unix time of each periodic worker's last successful pass.",
                                  {"worker"})),
        worker_failures(r.AddCounter("tarnhold_agent_worker_failures_total",
                                     "Failed passes of each periodic worker.", {"worker"})),
        nginx_tests(r.AddCounter("tarnhold_agent_nginx_config_tests_total",
                                 "nginx configuration tests, by outcome (success, failure).",
                                 {"outcome"})),
        nginx_reloads(r.AddCounter("tarnhold_agent_nginx_reloads_total",
                                   "nginx reloads and restarts, by action and outcome (success, "
                                   "failure).",
                                   {"action", "outcome"})),
        log_lag(r.AddGauge("tarnhold_agent_access_log_lag_bytes",
                           "Bytes of the nginx access log not yet read by the follower.")
                    .With({})) {
    // Both reasons show from the first scrape, at zero.
    dropped.With({"size"});
    dropped.With({"decode"});
  }

  Family<Counter>& received;
  Family<Counter>& finished;
  Family<Counter>& dropped;
  Family<Histogram>& duration;
  Gauge& in_flight;
  Family<Gauge>& worker_success;
  Family<Counter>& worker_failures;
  Family<Counter>& nginx_tests;
  Family<Counter>& nginx_reloads;
  Gauge& log_lag;
};

// Members are initialised in declaration order, so registry must stay above agent, whose
// constructor adds families to it.
struct State {
  Registry registry;
  AgentMetrics agent{registry};
};

std::atomic<State*> g_state{nullptr};

// The acquire load pairs with the release store in Enable: a thread that sees the pointer also
// sees the families fully built.
AgentMetrics* On() {
  State* s = g_state.load(std::memory_order_acquire);
  return s ? &s->agent : nullptr;
}

}  // namespace

Registry& Enable() {
  static std::once_flag once;
  // Never destroyed: tasks left running at exit may still count.
  std::call_once(once, [] { g_state.store(new State, std::memory_order_release); });
  // call_once returns only after the store is done, also for a caller that lost the race, so the
  // pointer is not null here.
  return g_state.load()->registry;
}

bool Enabled() { return On() != nullptr; }

void MessageDropped(std::string_view reason) {
  if (auto* m = On()) m->dropped.With({std::string(reason)}).Inc();
}

void EventReceived(std::string_view type) {
  if (auto* m = On()) m->received.With({std::string(type)}).Inc();
}

// on_ fixes the choice for the whole run: one begun before Enable must not lower a gauge it never
// raised.
HandlerRun::HandlerRun(std::string_view type, std::string_view handler) : on_(On() != nullptr) {
  if (!on_) return;
  type_ = type;
  handler_ = handler;
  // A steady clock, so that setting the system time cannot distort the duration.
  start_ = std::chrono::steady_clock::now();
  On()->in_flight.Add(1);
}

// Only the first call records. A run destroyed without Finish lowers the gauge but leaves no
// outcome and no duration.
void HandlerRun::Finish(const Status& outcome) {
  if (!on_ || finished_) return;
  finished_ = true;
  auto* m = On();
  std::string result = outcome ? "success" : IsRetryLater(outcome.error()) ? "retry" : "failure";
  m->finished.With({type_, result}).Inc();
  // Labelled by handler alone: successes, retries and failures share one histogram.
  m->duration.With({handler_})
      .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

HandlerRun::~HandlerRun() {
  if (on_) On()->in_flight.Add(-1);
}

void WorkerPass(std::string_view worker, bool ok) {
  auto* m = On();
  if (!m) return;
  if (ok) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    m->worker_success.With({std::string(worker)}).Set(std::chrono::duration<double>(now).count());
    // The failure series exists from the first pass, so a rate of it works.
    m->worker_failures.With({std::string(worker)});
  } else {
    // The last-success time is left as it was, so its age keeps growing while passes fail.
    m->worker_failures.With({std::string(worker)}).Inc();
  }
}

void NginxConfigTest(bool ok) {
  if (auto* m = On()) m->nginx_tests.With({ok ? "success" : "failure"}).Inc();
}

void NginxReload(std::string_view action, bool ok) {
  if (auto* m = On())
    m->nginx_reloads.With({std::string(action), ok ? "success" : "failure"}).Inc();
}

void AccessLogLag(int64_t bytes) {
  if (auto* m = On()) m->log_lag.Set(static_cast<double>(bytes));
}

}  // namespace tarnhold::metrics
