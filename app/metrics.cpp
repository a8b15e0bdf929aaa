/*
 * Counts requests, latencies and database errors in lock-free sharded atomics and renders them,
 * with figures read at scrape time, as Prometheus text. The middleware wraps the handler chain;
 * when a request ends, Record files it under bounded labels in two series tables, one for counts
 * by route, method and status, one for latency by route. Other parts of the service report through
 * the observer methods. A scrape runs ServeHTTP, then Exposition, which sums the shards, asks the
 * pool, the watcher and the log queues for their figures and reads the process's own from the
 * kernel. The pool and watch families appear once their sources have been set.
 */
#include "app/metrics.hpp"

#include <dirent.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"

namespace velk::app {

namespace {

// The position of a kind here is its index in db_errors_, so the two arrays must keep the same
// length and a new kind needs both to grow.
constexpr std::array<std::string_view, 5> kDatabaseErrorKinds = {"connect", "pool", "server", "client", "timeout"};
// "other" must stay last: MethodLabel leaves the last entry out of its search and returns it as
// the fallback.
constexpr std::array<std::string_view, 8> kMethods = {"GET",   "HEAD",   "POST",    "PUT",
                                                      "PATCH", "DELETE", "OPTIONS", "other"};

// Any other method text is the client's to choose: one label keeps the series bounded.
std::string_view MethodLabel(std::string_view method) {
  // The comparison is exact, so "get" and "PROPFIND" both become "other". The view returned points
  // into kMethods, not into the request, which is why a series can keep it after the request is
  // gone.
  for (std::size_t i = 0; i + 1 < kMethods.size(); ++i)
    if (kMethods[i] == method) return kMethods[i];
  return kMethods.back();
}

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  return family;
}

// Sets the counter and the gauge alike, so one helper serves both family types: the serializer
// reads the member that matches the family's type.
prometheus::ClientMetric Value(double value, std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
  metric.counter.value = value;
  metric.gauge.value = value;
  return metric;
}

// Turns the per-bucket counts into the cumulative ones Prometheus expects: counts of 2, 0 and 5
// become 2, 2 and 7. The last bucket has no entry in kBounds and gets an infinite upper bound.
prometheus::ClientMetric HistogramMetric(const LatencyHistogram& histogram,
                                         std::vector<prometheus::ClientMetric::Label> labels) {
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
  const auto buckets = histogram.Buckets();
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    cumulative += buckets[i];
    prometheus::ClientMetric::Bucket bucket;
    bucket.cumulative_count = cumulative;
    bucket.upper_bound =
        i < LatencyHistogram::kBounds.size() ? LatencyHistogram::kBounds[i] : std::numeric_limits<double>::infinity();
    metric.histogram.bucket.push_back(bucket);
  }
  // Taken from the same bucket reading, so the count equals the infinite bucket even while threads
  // go on observing. The sum is read separately and may already include a few later observations.
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = histogram.SumSeconds();
  return metric;
}

/// What the kernel says about this process.
struct ProcessFigures {
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;
  double start_time_seconds = 0;
};

// Each source is read on its own, and a figure whose source can't be read keeps its zero instead
// of failing the scrape.
ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  rusage usage{};
  // User and system time are added, whole seconds apart from microseconds: 1.5 s of user and 0.75
  // s of system time give 1 + 1,250,000 / 1e6 = 2.25.
  if (::getrusage(RUSAGE_SELF, &usage) == 0)
    figures.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const auto page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // The first two fields of statm are the total and the resident size in pages, hence the factor:
  // 1000 pages of 4096 bytes are 4,096,000 bytes.
  if (std::ifstream statm("/proc/self/statm"); statm) {
    double size = 0, resident = 0;
    statm >> size >> resident;
    figures.virtual_bytes = size * page;
    figures.resident_bytes = resident * page;
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    std::size_t count = 0;
    // Skips "." and "..". The count still includes the descriptor that opendir holds itself, so
    // three open files are counted as 4 and reported as 3.
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    figures.open_fds = static_cast<double>(count > 0 ? count - 1 : 0);  // less the one reading the directory
  }
  rlimit limit{};
  // The soft limit is reported, since it is the one at which opening another descriptor fails.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) figures.max_fds = static_cast<double>(limit.rlim_cur);
  // Field 22 of /proc/self/stat: the start in clock ticks after boot; "btime" of /proc/stat: the boot.
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  double boot = 0;
  std::ifstream system_stat("/proc/stat");
  for (std::string line; std::getline(system_stat, line);)
    if (line.rfind("btime ", 0) == 0) boot = std::stod(line.substr(6));
  // The process name stands in parentheses and may itself contain spaces or a ')', so fields can
  // be split safely only after the last one. The + 2 steps over the parenthesis and the space
  // behind it. Without a boot time the start stays 0, as ticks since boot alone are no epoch time.
  if (auto paren = text.rfind(')'); paren != std::string::npos && boot > 0) {
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    // After the name come field 3 (state) onwards: field 22 is the 20th.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
      // With a boot at 1000 s, 250 ticks and 100 ticks a second, the start is 1000 + 2.5 = 1002.5.
      if (i == 22) figures.start_time_seconds = boot + std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return figures;
}

}  // namespace

// Computed once per thread and then reused, so a thread keeps its shard for life. The shift by 60
// leaves four bits, 0 to 15, which just cover the 16 shards; with a larger kMetricShards the shift
// must shrink too, or the added shards stay unused.
std::size_t ShardOfThisThread() {
  // Thread ids are addresses aligned to pages: mixed, so that their high bits choose the shard.
  thread_local const std::size_t shard =
      static_cast<std::size_t>((std::hash<std::thread::id>()(std::this_thread::get_id()) * 0x9E3779B97F4A7C15ULL) >>
                               60) %
      kMetricShards;
  return shard;
}

// Negative steps are stored as wrapped unsigned values, and a shard alone may look huge: +1 in one
// shard and -1 in another hold 1 and 2^64 - 1. The unsigned sum wraps back to 0, so only the total
// has a meaning, not a single shard.
std::int64_t ShardedCounter::Sum() const {
  std::uint64_t sum = 0;
  for (const Shard& shard : shards_) sum += shard.value.load(std::memory_order_relaxed);
  return static_cast<std::int64_t>(sum);
}

// Bounds are inclusive, as Prometheus defines them: 3 ms passes 0.0005, 0.001 and 0.0025 and lands
// in bucket 3, as does exactly 5 ms; 12 s passes all 14 bounds and lands in bucket 14. A negative
// duration counts in bucket 0 and adds nothing to the sum, where it would wrap.
void LatencyHistogram::Observe(std::chrono::nanoseconds value) {
  const double seconds = static_cast<double>(value.count()) / 1e9;
  std::size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
  Shard& shard = shards_[ShardOfThisThread()];
  shard.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  shard.sum_ns.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(value.count(), 0)),
                         std::memory_order_relaxed);
}

std::array<std::uint64_t, LatencyHistogram::kBounds.size() + 1> LatencyHistogram::Buckets() const {
  std::array<std::uint64_t, kBounds.size() + 1> out{};
  for (const Shard& shard : shards_)
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += shard.buckets[i].load(std::memory_order_relaxed);
  return out;
}

double LatencyHistogram::SumSeconds() const {
  std::uint64_t sum = 0;
  for (const Shard& shard : shards_) sum += shard.sum_ns.load(std::memory_order_relaxed);
  return static_cast<double>(sum) / 1e9;
}

/// One series: a request counter and a latency histogram under one set of labels.
struct Metrics::Series {
  std::string route;
  std::string_view method;  // one of kMethods; empty in the table by route alone
  int status = 0;
  // The table by route, method and status advances only the count, the table by route only the
  // latency. Keeping them apart spares a full histogram for each method and status.
  ShardedCounter count;
  LatencyHistogram latency;
};

// Series by (route, method, status), found without a lock: slots are filled once and never change, so a reader
// needs only an acquire load. Only a new series takes the lock.
class Metrics::SeriesTable {
 public:
  static constexpr std::size_t kSlots = 4096;

  // Linear probing from the hashed slot. Slots are never emptied, so the first empty one proves
  // that the series was not there when it was read. Insert then searches again under the lock,
  // because another thread may have filled that slot in between.
  Series& Get(std::string_view route, std::string_view method, int status) {
    const std::size_t start = Hash(route, method, status);
    for (std::size_t probe = 0; probe < kSlots; ++probe) {
      const std::size_t index = (start + probe) % kSlots;
      Series* found = slots_[index].load(std::memory_order_acquire);
      if (found == nullptr) return Insert(index, route, method, status);
      if (found->status == status && found->method == method && found->route == route) return *found;
    }
    return overflow_;  // unreachable with bounded labels; counted rather than lost
  }

  /// Every series, in the order they were first seen.
  template <class Visit>
  void ForEach(Visit visit) const {
    // The lock keeps series_ from growing during the walk. Counting in known series goes on
    // meanwhile, but a new series waits until the walk ends; `visit` must therefore not add one to
    // this table, or it would block on itself.
    std::lock_guard lock(mutex_);
    for (const Series& series : series_) visit(series);
  }

 private:
  static std::size_t Hash(std::string_view route, std::string_view method, int status) {
    // Different series may share a hash; that costs extra probes but no mix-up, since lookups
    // compare the route, method and status themselves.
    return std::hash<std::string_view>()(route) ^
           ((std::hash<std::string_view>()(method) + static_cast<std::size_t>(status)) * 0x9E3779B97F4A7C15ULL);
  }

  Series& Insert(std::size_t index, std::string_view route, std::string_view method, int status) {
    std::lock_guard lock(mutex_);
    for (std::size_t probe = 0; probe < kSlots; ++probe) {
      const std::size_t at = (index + probe) % kSlots;
      Series* found = slots_[at].load(std::memory_order_acquire);
      // A slot taken since the lock-free look is either this very series, made by another thread,
      // or a different one to step past. Without this check two threads could each make a series
      // with the same labels.
      if (found != nullptr) {
        if (found->status == status && found->method == method && found->route == route) return *found;
        continue;
      }
      Series& made = series_.emplace_back();
      made.route = std::string(route);
      // The route is copied but the method is kept as a view, so callers must pass text that
      // outlives the table. Record passes entries of kMethods or an empty view.
      made.method = method;
      made.status = status;
      // Published last and with release order: a reader whose acquire load sees the pointer also
      // sees the route, method and status written above.
      slots_[at].store(&made, std::memory_order_release);
      return made;
    }
    return overflow_;
  }

  std::array<std::atomic<Series*>, kSlots> slots_{};
  mutable std::mutex mutex_;
  std::deque<Series> series_;  // stable addresses
  Series overflow_;
};

Metrics::Metrics()
    : requests_(std::make_unique<SeriesTable>()), routes_(std::make_unique<SeriesTable>()), log_(&log::Lines()) {}

// Defined here because SeriesTable is an incomplete type in the header, and the unique_ptrs need
// the complete one to delete it.
Metrics::~Metrics() = default;

// A kind that is not in kDatabaseErrorKinds matches no entry and is not counted.
void Metrics::Failed(std::string_view kind) {
  for (std::size_t i = 0; i < kDatabaseErrorKinds.size(); ++i)
    if (kDatabaseErrorKinds[i] == kind) db_errors_[i].fetch_add(1, std::memory_order_relaxed);
}

// One request makes two entries: a GET of route "/a" answered with 404 adds 1 to ("/a", "GET",
// 404) and its duration to ("/a", "", 0).
void Metrics::Record(std::string_view route, std::string_view method, int status, std::chrono::nanoseconds elapsed) {
  if (route.empty()) route = kUnmatchedRoute;
  requests_->Get(route, MethodLabel(method), status).count.Add(1);
  routes_->Get(route, {}, 0).latency.Observe(elapsed);
}

// The step captures `this`, so the Metrics must outlive the chain it is put in.
http::Middleware Metrics::Middleware() {
  return [this](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
    in_flight_.Add(1);
    const auto started = std::chrono::steady_clock::now();
    // Counted however the request ends, a failure that escapes the chain included.
    struct Done {
      Metrics& metrics;
      http::ResponseWriter& w;
      http::Request& r;
      std::chrono::steady_clock::time_point started;
      ~Done() {
        // A sent status of 0 means nothing was written, which the client sees as 200; the request
        // log applies the same rule. The route template is likewise read only here, after the
        // chain has run, so a template set further down is seen.
        const int status = w.SentStatus() != 0 ? w.SentStatus() : 200;
        metrics.Record(r.route_template, r.method, status, std::chrono::steady_clock::now() - started);
        metrics.in_flight_.Add(-1);
      }
    } done{*this, w, r, started};
    next(w, r);
  };
}

// Each figure is read by itself without a common lock, so a scrape is not one exact instant. A
// scrape that comes through the middleware is in the in-flight gauge, but is not yet in the
// request counts, as it is recorded when it ends.
std::string Metrics::Exposition() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;

  auto requests =
      Family("velk_http_requests_total", "HTTP requests by route template, method and status.", MetricType::Counter);
  requests_->ForEach([&](const Series& s) {
    requests.metric.push_back(
        Value(static_cast<double>(s.count.Sum()),
              {{"method", std::string(s.method)}, {"route", s.route}, {"status", std::to_string(s.status)}}));
  });
  families.push_back(std::move(requests));

  auto latency = Family("velk_http_request_duration_seconds", "Time from request header to reply, by route template.",
                        MetricType::Histogram);
  routes_->ForEach([&](const Series& s) {
    latency.metric.push_back(HistogramMetric(s.latency, {{"route", s.route}}));
  });
  families.push_back(std::move(latency));

  auto gauge = [&](std::string name, std::string help, double value) {
    auto family = Family(std::move(name), std::move(help), MetricType::Gauge);
    family.metric.push_back(Value(value));
    families.push_back(std::move(family));
  };
  auto counter = [&](std::string name, std::string help, double value) {
    auto family = Family(std::move(name), std::move(help), MetricType::Counter);
    family.metric.push_back(Value(value));
    families.push_back(std::move(family));
  };
  gauge("velk_http_requests_in_flight", "Requests being served now.", static_cast<double>(in_flight_.Sum()));
  gauge("velk_http_connections_open", "Client connections open now.",
        static_cast<double>(connections_open_.load(std::memory_order_relaxed)));
  counter("velk_http_sent_bytes_total", "Bytes sent in replies, headers included.",
          static_cast<double>(bytes_sent_.Sum()));

  // Without a pool these gauges are left out instead of shown as 0. Ten open and four idle
  // connections give six in use.
  if (pool_ != nullptr) {
    const auto open = static_cast<double>(pool_->OpenCount());
    const auto idle = static_cast<double>(pool_->IdleCount());
    gauge("velk_db_pool_connections_open", "Database connections open now.", open);
    gauge("velk_db_pool_connections_idle", "Database connections idle in the pool now.", idle);
    gauge("velk_db_pool_connections_in_use", "Database connections borrowed (or being opened) now.", open - idle);
  }
  auto waits =
      Family("velk_db_pool_wait_duration_seconds",
             "Time callers waited for a free database connection when all were in use.", MetricType::Histogram);
  waits.metric.push_back(HistogramMetric(pool_waits_, {}));
  families.push_back(std::move(waits));
  auto errors = Family("velk_db_errors_total", "Failed database calls by kind.", MetricType::Counter);
  // Each kind is exported even at 0, so that a rate over the series has a starting point before
  // the first error.
  for (std::size_t i = 0; i < kDatabaseErrorKinds.size(); ++i)
    errors.metric.push_back(Value(static_cast<double>(db_errors_[i].load(std::memory_order_relaxed)),
                                  {{"kind", std::string(kDatabaseErrorKinds[i])}}));
  families.push_back(std::move(errors));

  const auto load = [](const std::atomic<std::uint64_t>& value) {
    return static_cast<double>(value.load(std::memory_order_relaxed));
  };
  counter("velk_thumbnails_made_total", "Thumbnails made and stored in the cache.", load(thumbnails_made_));
  counter("velk_thumbnail_cache_hits_total", "Thumbnail requests answered from the cache.", load(cache_hits_));
  counter("velk_thumbnail_cache_misses_total", "Thumbnail requests that had to make their thumbnail.",
          load(cache_misses_));
  gauge("velk_thumbnail_cache_bytes", "Bytes of thumbnails in the cache now.", load(cache_bytes_));
  auto worker_failures =
      Family("velk_media_worker_failures_total", "Decoder workers that failed a job, by kind.", MetricType::Counter);
  worker_failures.metric.push_back(Value(load(workers_crashed_), {{"kind", "crashed"}}));
  worker_failures.metric.push_back(Value(load(workers_timed_out_), {{"kind", "timed_out"}}));
  families.push_back(std::move(worker_failures));
  gauge("velk_media_facts_pending", "Records waiting for their media facts.", load(facts_pending_));
  counter("velk_thumbnail_warms_total", "Warms of a storage's thumbnails that ended.", load(warms_));
  counter("velk_thumbnail_warm_made_total", "Thumbnails made by warms.", load(warmed_made_));
  counter("velk_thumbnail_warm_cached_total", "Thumbnails warms found already made.", load(warmed_cached_));

  if (watch_) {
    // One call fetches the figures for the whole group of metrics below, and it runs on the thread
    // that serves the scrape.
    const files::WatchFigures w = watch_();
    gauge("velk_watch_watches", "Directories watched through inotify now.", static_cast<double>(w.watches));
    counter("velk_watch_overflows_total", "Times the kernel's event queue overflowed and events were lost.",
            static_cast<double>(w.overflows));
    counter("velk_watch_rescans_total",
            "Syncs of a whole storage: at start-up, after an overflow, periodic where watching cannot serve.",
            static_cast<double>(w.rescans));
    counter("velk_watch_syncs_total", "Syncs of the subtrees that changed on disk.", static_cast<double>(w.syncs));
    gauge("velk_watch_leases_held", "Storages whose lease this instance holds (it watches them).",
          static_cast<double>(w.leases_held));
  }
  counter("velk_log_lines_dropped_total", "Log lines dropped because a log queue was full (its reader lagged).",
          static_cast<double>(log_->Dropped()));

  const ProcessFigures process = ReadProcessFigures();
  counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", process.cpu_seconds);
  gauge("process_resident_memory_bytes", "Resident memory size in bytes.", process.resident_bytes);
  gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", process.virtual_bytes);
  gauge("process_open_fds", "Number of open file descriptors.", process.open_fds);
  gauge("process_max_fds", "Maximum number of open file descriptors.", process.max_fds);
  gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        process.start_time_seconds);

  return prometheus::TextSerializer().Serialize(families);
}

void Metrics::ServeHTTP(http::ResponseWriter& w, http::Request&) const {
  // The text is complete before the reply is touched, so a failure while gathering leaves no
  // half-written exposition.
  const std::string text = Exposition();
  w.Header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.Header().set("Cache-Control", "no-store");
  w.Write(text);
}

}  // namespace velk::app
