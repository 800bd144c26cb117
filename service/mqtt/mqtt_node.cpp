// mqtt_node.cpp - the Sparkplug B edge node (see mqtt_node.h).
#include "service/mqtt/mqtt_node.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "service/mqtt/node_files.h"
#include "service/mqtt/sparkplug.h"

namespace plcd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char *device_id = "conveyor";
constexpr milliseconds backoff_first{500};
constexpr milliseconds backoff_max{30000};
constexpr milliseconds ndata_every{5000};
constexpr int keepalive_s = 30;
// The thread sleeps on the socket. While a session is up it wakes this long
// after the next traced cycle is due (the last one's arrival plus a period),
// so that each cycle takes one wake-up and its message leaves at once; when
// the cycle is late it looks again after 1, 2, 4 ... ms, at most idle_wait.
// Before the CONNACK, or while the socket holds data back, it waits
// socket_wait at a time. Commands and acknowledgements wake it whenever
// they arrive.
constexpr int64_t cycle_margin_ns = 2'000'000;
constexpr int idle_wait_ms = 50;
constexpr int socket_wait_ms = 10;

int64_t now_ms() {
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The clock of the link's arrival times (Values::time_ns).
int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
    std::string name = buf;
    for (char &c : name) {
        if (c <= ' ' || c > '~' || c == '/' || c == '+' || c == '#') c = '-';
    }
    if (name.size() > 64) name.resize(64);
    return name.empty() ? "conveyor-plcd" : name;
}

}  // namespace

struct MqttNode::State {
    PlcLink &plc;
    Options options;
    std::string node, url, client_id;
    mqtt::NodeFiles files;  // the password and the warnings of prepare()
    bool prepared = false;
    std::string t_nbirth, t_ndeath, t_ndata, t_ncmd, t_dbirth, t_ddata, t_dcmd;
    Writer who;

    mosquitto *mosq = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;  // under mutex
    bool started = false;

    // The publisher thread's own (the callbacks run on it, in mosquitto_loop).
    bool tcp = false;            // a socket to the broker is open
    bool session = false;        // CONNACK accepted
    bool refused = false;        // CONNACK refused: close and back off
    bool birth_due = false;
    bool refusal_logged = false; // a DCMD refused without --mqtt-allow-writes, this connection
    bool overflow_logged = false;
    uint64_t bd_seq = 0;
    std::string bd_seq_path;     // in the state folder
    int bd_seq_stored = -1;      // the value the file holds (-1: not written by this run)
    bool bd_seq_warned = false;
    std::string tls_error;       // the last OpenSSL error the client logged since the connect began
    std::string load_error;      // its error for a client certificate or key it could not load
    uint8_t seq = 0;
    uint64_t cursor = 0;         // the link's cycle sequence the queue has read up to (every
                                 // traced cycle up to it, with or without changes)
    int64_t cursor_time_ns = 0;  // when the link received that cycle, wall clock
    int late_wait_ms = 1;        // the next look for a cycle that is overdue
    std::deque<Cycle> queue;
    int64_t base_ms = 0;         // the birth's time for its tick
    uint32_t base_tick = 0;
    int64_t period_ns = 20'000'000;  // the task's, from the birth on
    std::string last_failure;
    Clock::time_point next_ndata{};
    std::vector<spb::Metric> last_figures;
    int death_mid = -1;
    bool death_sent = false;

    std::atomic<int64_t> &published, &dropped, &connects, &applied, &refusals, &invalid, &clients;

    State(PlcLink &p, const Options &o)
        : plc(p),
          options(o),
          published(p.counter("plcd_mqtt_published_total")),
          dropped(p.counter("plcd_mqtt_dropped_total")),
          connects(p.counter("plcd_mqtt_connects_total")),
          applied(p.counter("plcd_mqtt_commands_total", "result=\"applied\"")),
          refusals(p.counter("plcd_mqtt_commands_total", "result=\"refused\"")),
          invalid(p.counter("plcd_mqtt_commands_total", "result=\"invalid\"")),
          clients(p.gauge(metric_clients, "frontend=\"mqtt\"")) {}

    bool stop_requested() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }

    void pause(milliseconds how_long) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, how_long, [this] { return stopping; });
    }

    void say(unsigned level, const std::string &text) { plc.say(level, "mqtt: " + text); }

    void failure(const std::string &text) {
        if (text == last_failure) return;
        last_failure = text;
        say(1, text + "; retrying with a growing back-off (up to 30 s)");
    }

    uint8_t next_seq() { return ++seq; }  // wraps from 255 to 0

    bool publish(const std::string &topic, const spb::Payload &payload, int qos, int *mid = nullptr) {
        const std::vector<uint8_t> bytes = spb::encode(payload);
        const int rc = mosquitto_publish(mosq, mid, topic.c_str(), static_cast<int>(bytes.size()),
                                         bytes.empty() ? nullptr : bytes.data(), qos, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        published.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    spb::Payload death_payload() const {
        spb::Payload p;
        p.has_timestamp = true;
        p.timestamp_ms = static_cast<uint64_t>(now_ms());
        p.metrics.push_back(spb::int64_metric("bdSeq", static_cast<int64_t>(bd_seq)));
        return p;
    }

    std::vector<spb::Metric> figures() const {
        const Figures f = plc.figures();
        plc_task_stats st{};
        const uint64_t episodes = plc.task_stats(st) ? st.watchdog_episodes : 0;
        return {spb::uint64_metric("Scan/Cycles", f.cycles),
                spb::uint64_metric("Scan/Missed Ticks", f.missed_ticks),
                spb::uint64_metric("Scan/Watchdog Episodes", episodes),
                spb::uint64_metric("Scan/Lateness p99 us", f.p99_late_us),
                spb::uint64_metric("Scan/Execution p99 us", f.p99_exec_us),
                spb::uint64_metric("MQTT/Dropped Messages",
                                   static_cast<uint64_t>(dropped.load(std::memory_order_relaxed)))};
    }

    int64_t cycle_ms(uint32_t tick) const {
        return base_ms + static_cast<int64_t>(static_cast<uint32_t>(tick - base_tick)) * (period_ns / 1'000'000);
    }

    // NBIRTH and DBIRTH from the latest values; false while none is traced,
    // or while the scan has counted no cycle yet: it counts one as the cycle
    // ends, just after handing its trace over, and a birth that carries a
    // cycle's values says that the cycle ran.
    bool births() {
        const Values v = plc.values();
        if (!v.valid || plc.figures().cycles == 0) return false;
        plc_task_stats st{};
        if (plc.task_stats(st) && st.period_ns >= 1000000) period_ns = static_cast<int64_t>(st.period_ns);
        base_ms = v.time_ns / 1000000;
        base_tick = v.tick;

        spb::Payload n;
        n.has_timestamp = true;
        n.timestamp_ms = static_cast<uint64_t>(now_ms());
        n.has_seq = true;
        n.seq = 0;
        n.metrics.push_back(spb::int64_metric("bdSeq", static_cast<int64_t>(bd_seq)));
        n.metrics.push_back(spb::boolean_metric("Node Control/Rebirth", false));
        last_figures = figures();
        for (const spb::Metric &m : last_figures) n.metrics.push_back(m);
        seq = 0;
        publish(t_nbirth, n, 0);

        spb::Payload d;
        d.has_timestamp = true;
        d.timestamp_ms = static_cast<uint64_t>(base_ms);
        d.has_seq = true;
        d.seq = next_seq();
        for (std::size_t i = 0; i < v.values.size() && i < variable_count(); ++i) {
            const VarInfo &var = variable(i);
            if (!var.traced) continue;
            spb::Metric m = spb::variable_metric(var, v.values[i]);
            m.name = var.name;
            m.has_alias = true;
            m.alias = var.index;
            m.has_timestamp = true;
            m.timestamp_ms = static_cast<uint64_t>(base_ms);
            d.metrics.push_back(std::move(m));
        }
        publish(t_dbirth, d, 0);

        cursor = v.seq;
        cursor_time_ns = v.time_ns;
        queue.clear();
        birth_due = false;
        next_ndata = Clock::now() + ndata_every;
        return true;
    }

    // Reads the cycles traced since the cursor into the queue; when they do
    // not fit, drops the queue and asks for a rebirth.
    void pull() {
        const std::size_t room = mqtt_queue_cycles - queue.size();
        History h = plc.changes_after(cursor, room + 1);
        if (h.lost || h.cycles.size() > room) {
            const std::size_t lost = queue.size() + (h.cycles.empty() ? 1 : h.cycles.size());
            dropped.fetch_add(static_cast<int64_t>(lost), std::memory_order_relaxed);
            queue.clear();
            cursor = h.last_seq;
            cursor_time_ns = h.last_time_ns;
            birth_due = true;
            if (!overflow_logged) {
                overflow_logged = true;
                say(1, "the broker does not take the data in time: changes dropped, a rebirth follows");
            }
            return;
        }
        for (Cycle &c : h.cycles) queue.push_back(std::move(c));
        // Fewer cycles than asked for: every one traced up to last_seq is
        // read (those without changes are not stored).
        if (h.last_seq != cursor) late_wait_ms = 1;
        cursor = h.last_seq;
        cursor_time_ns = h.last_time_ns;
    }

    // How long the next wait on the socket may last (see cycle_margin_ns).
    int wait_ms() {
        if (!session || birth_due || mosquitto_want_write(mosq)) return socket_wait_ms;
        const int64_t left_ns = cursor_time_ns + period_ns + cycle_margin_ns - wall_ns();
        int wait = 0;
        if (left_ns > 0) {
            wait = static_cast<int>(std::min<int64_t>((left_ns + 999'999) / 1'000'000, idle_wait_ms));
        } else {
            wait = late_wait_ms;
            late_wait_ms = std::min(late_wait_ms * 2, idle_wait_ms);
        }
        const auto ndata = std::chrono::duration_cast<milliseconds>(next_ndata - Clock::now()).count();
        return static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(wait, ndata), 0, idle_wait_ms));
    }

    void publish_cycle(const Cycle &c) {
        spb::Payload d;
        const uint64_t ts = static_cast<uint64_t>(cycle_ms(c.tick));
        d.has_timestamp = true;
        d.timestamp_ms = ts;
        for (const Change &change : c.changes) {
            if (change.index >= variable_count()) continue;
            const VarInfo &var = variable(change.index);
            if (!var.traced) continue;
            spb::Metric m = spb::variable_metric(var, change.value);
            m.has_alias = true;
            m.alias = var.index;
            m.has_timestamp = true;
            m.timestamp_ms = ts;
            d.metrics.push_back(std::move(m));
        }
        if (d.metrics.empty()) return;
        d.has_seq = true;
        d.seq = next_seq();
        publish(t_ddata, d, 0);
    }

    void publish_figures() {
        next_ndata = Clock::now() + ndata_every;
        std::vector<spb::Metric> now = figures();
        spb::Payload p;
        p.has_timestamp = true;
        p.timestamp_ms = static_cast<uint64_t>(now_ms());
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (i < last_figures.size() && last_figures[i].integer == now[i].integer) continue;
            p.metrics.push_back(now[i]);
        }
        last_figures = std::move(now);
        if (p.metrics.empty()) return;
        p.has_seq = true;
        p.seq = next_seq();
        publish(t_ndata, p, 0);
    }

    void work() {
        if (birth_due && !births()) return;
        pull();
        if (birth_due) return;  // the queue overflowed: births once the socket takes data
        while (!queue.empty() && !mosquitto_want_write(mosq)) {
            publish_cycle(queue.front());
            queue.pop_front();
        }
        if (Clock::now() >= next_ndata && !mosquitto_want_write(mosq)) publish_figures();
    }

    void session_up() {
        session = true;
        last_failure.clear();
        refusal_logged = false;
        overflow_logged = false;
        birth_due = true;
        connects.fetch_add(1, std::memory_order_relaxed);
        clients.store(1, std::memory_order_relaxed);
        mosquitto_subscribe(mosq, nullptr, t_ncmd.c_str(), 1);
        mosquitto_subscribe(mosq, nullptr, t_dcmd.c_str(), 1);
        say(2, "connected to " + url + " as spBv1.0/" + options.mqtt_group + "/" + node + " (bdSeq " +
                   std::to_string(bd_seq) + ")");
    }

    void session_down(const std::string &why) {
        if (tcp) mosquitto_disconnect(mosq);
        tcp = false;
        refused = false;
        if (!session) return;
        session = false;
        clients.store(0, std::memory_order_relaxed);
        bd_seq = (bd_seq + 1) % 256;
        failure("the session with " + url + " ended (" + why + ")");
    }

    void rebirth_command(const spb::Payload &p) {
        for (const spb::Metric &m : p.metrics) {
            if (m.name == "Node Control/Rebirth" && m.field == spb::Field::boolean_value && m.boolean) {
                birth_due = true;
                say(2, "rebirth requested by NCMD");
            }
        }
    }

    void write_command(const spb::Payload &p) {
        std::vector<Force> forces;
        std::vector<uint32_t> releases;
        std::string error;
        for (const spb::Metric &m : p.metrics) {
            const VarInfo *var = nullptr;
            if (!m.name.empty()) {
                var = find_variable(m.name, error);
            } else if (m.has_alias && m.alias < variable_count()) {
                var = &variable(static_cast<std::size_t>(m.alias));
            } else {
                error = "a metric without a name or a known alias";
            }
            if (var != nullptr && !var->forceable) {
                error = std::string(var->name) + " cannot be forced";
                var = nullptr;
            }
            Value value;
            if (var != nullptr && m.is_null) {
                releases.push_back(var->index);
                continue;
            }
            if (var == nullptr || !spb::command_value(*var, m, value, error)) {
                invalid.fetch_add(1, std::memory_order_relaxed);
                say(1, "DCMD ignored, nothing changed: " + error);
                return;
            }
            forces.push_back(Force{var->index, value});
        }
        if (!forces.empty() && plc.force_many(who, forces, &error) != LinkStatus::ok) {
            invalid.fetch_add(1, std::memory_order_relaxed);
            say(1, "DCMD refused: " + error);
            return;
        }
        for (uint32_t index : releases) plc.release(who, index, &error);
        applied.fetch_add(1, std::memory_order_relaxed);
    }

    void message(const mosquitto_message &msg) {
        if (!session || msg.topic == nullptr) return;
        const std::string topic = msg.topic;
        const bool ncmd = topic == t_ncmd;
        if (!ncmd && topic != t_dcmd) return;
        if (!ncmd && !options.mqtt_allow_writes) {
            refusals.fetch_add(1, std::memory_order_relaxed);
            if (!refusal_logged) {
                refusal_logged = true;
                say(1, "a DCMD write was refused, nothing changed: writes are off (start with "
                       "--mqtt-allow-writes); further refusals on this connection are not logged");
            }
            return;
        }
        spb::Payload p;
        std::string error;
        if (!spb::decode(static_cast<const uint8_t *>(msg.payload), static_cast<std::size_t>(msg.payloadlen), p,
                         error)) {
            invalid.fetch_add(1, std::memory_order_relaxed);
            say(1, (ncmd ? "NCMD" : "DCMD") + std::string(" ignored: ") + error);
            return;
        }
        if (ncmd)
            rebirth_command(p);
        else
            write_command(p);
    }

    static void on_connect(mosquitto *, void *self, int rc) {
        State &s = *static_cast<State *>(self);
        if (rc == 0) {
            s.session_up();
            return;
        }
        s.refused = true;
        s.failure("the broker " + s.url + " refused the connection: " + mosquitto_connack_string(rc));
    }

    static void on_message(mosquitto *, void *self, const mosquitto_message *msg) {
        if (msg != nullptr) static_cast<State *>(self)->message(*msg);
    }

    static void on_publish(mosquitto *, void *self, int mid) {
        State &s = *static_cast<State *>(self);
        if (mid == s.death_mid) s.death_sent = true;
    }

    // libmosquitto's log, on the thread that called it: the OpenSSL errors
    // of a failed handshake say on which side it failed.
    static void on_log(mosquitto *, void *self, int level, const char *text) {
        if (level != MOSQ_LOG_ERR || text == nullptr) return;
        State &s = *static_cast<State *>(self);
        if (std::strncmp(text, "OpenSSL Error", 13) == 0) s.tls_error = text;
        if (std::strncmp(text, "Error: Unable to load client", 28) == 0 ||
            std::strncmp(text, "Error: Client certificate/key", 29) == 0)
            s.load_error = text + 7;
    }

    // A TLS connection that failed before the broker answered. The text
    // depends only on which side refused (the broker's certificate failed
    // our check, or the broker ended the handshake), not on whether the
    // broker's alert arrived before our CONNECT went out, so that a retry
    // that fails the same way is not logged again.
    void tls_failure() {
        if (!load_error.empty()) {
            // The files were fine at the start: changed since.
            failure("cannot load the client certificate or key for " + url + ": " + load_error +
                    " (changed since the start? a key with a passphrase is not taken)");
        } else if (tls_error.find("certificate verify failed") != std::string::npos) {
            failure("the TLS handshake with " + url + " failed: is the broker's certificate for that host and from " +
                    (options.mqtt_ca.empty() ? std::string("a CA of the system")
                                             : "the CA in --mqtt-ca " + options.mqtt_ca) +
                    "?");
        } else if (options.mqtt_cert.empty()) {
            failure("the broker " + url + " ended the TLS handshake; it may want a client certificate "
                    "(--mqtt-cert and --mqtt-key)");
        } else {
            failure("the broker " + url + " ended the TLS handshake; it may not accept the client certificate in "
                    "--mqtt-cert " + options.mqtt_cert + " (signed by a CA it does not trust, or expired)");
        }
    }

    // The bdSeq of the coming session is on the disk before the connect
    // that announces it in the will, so that a restart never reuses it.
    void keep_bd_seq() {
        if (static_cast<int>(bd_seq) == bd_seq_stored) return;
        std::string error;
        if (mqtt::store_bd_seq(bd_seq_path, static_cast<uint8_t>(bd_seq), error)) {
            bd_seq_stored = static_cast<int>(bd_seq);
            return;
        }
        if (!bd_seq_warned) {
            bd_seq_warned = true;
            say(1, "bdSeq is not kept across restarts: " + error);
        }
    }

    // A failure of a TLS connection before the broker answered: OpenSSL
    // reported one, or (when the broker's alert came while our CONNECT went
    // out) the socket a protocol error or a reset.
    bool tls_refusal(int rc, int error) const {
        if (!options.mqtt_tls || rc == MOSQ_ERR_SUCCESS) return false;
        return rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_PROTOCOL || !tls_error.empty() ||
               (rc == MOSQ_ERR_ERRNO && (error == EPROTO || error == ECONNRESET || error == EPIPE));
    }

    bool connect() {
        keep_bd_seq();
        const std::vector<uint8_t> will = spb::encode(death_payload());
        mosquitto_will_set(mosq, t_ndeath.c_str(), static_cast<int>(will.size()), will.data(), 1, false);
        tls_error.clear();
        load_error.clear();
        const int rc = mosquitto_connect(mosq, options.mqtt_host.c_str(), options.mqtt_port, keepalive_s);
        const int error = errno;
        if (tls_refusal(rc, error)) {
            tls_failure();
            return false;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            failure("cannot reach the broker " + url + ": " +
                    (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(error)) : mosquitto_strerror(rc)));
            return false;
        }
        tcp = true;
        return true;
    }

    void run() {
        milliseconds backoff = backoff_first;
        while (!stop_requested()) {
            if (!tcp && !connect()) {
                pause(backoff);
                backoff = std::min(backoff * 2, backoff_max);
                continue;
            }
            const int rc = mosquitto_loop(mosq, wait_ms(), 1);
            if (rc != MOSQ_ERR_SUCCESS || refused) {
                if (!session && tls_refusal(rc, errno)) {
                    session_down("TLS");
                    tls_failure();
                } else if (!refused) {
                    session_down(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
                    if (last_failure.empty())
                        failure("the connection to " + url + " closed (" + mosquitto_strerror(rc) + ")");
                } else {
                    session_down("refused");
                }
                pause(backoff);
                backoff = std::min(backoff * 2, backoff_max);
                continue;
            }
            if (session) {
                backoff = backoff_first;
                work();
            }
        }
        if (session) {
            // A clean stop: the will is not sent for a DISCONNECT, so the
            // death certificate is published first.
            death_sent = false;
            if (publish(t_ndeath, death_payload(), 1, &death_mid)) {
                const Clock::time_point until = Clock::now() + milliseconds(2000);
                while (!death_sent && Clock::now() < until && mosquitto_loop(mosq, 50, 1) == MOSQ_ERR_SUCCESS) {
                }
            }
            session = false;
            clients.store(0, std::memory_order_relaxed);
        }
        if (tcp) {
            mosquitto_disconnect(mosq);
            mosquitto_loop(mosq, 10, 1);
            tcp = false;
        }
    }
};

MqttNode::MqttNode(PlcLink &plc, const Options &options) : s_(std::make_unique<State>(plc, options)) {}

MqttNode::~MqttNode() { stop(); }

bool MqttNode::prepare(std::string &error) {
    State &s = *s_;
    if (!mqtt::check_node_files(s.options, s.files, error)) return false;
    s.prepared = true;
    return true;
}

bool MqttNode::start(std::string &error) {
    State &s = *s_;
    const Options &o = s.options;
    s.node = o.mqtt_node.empty() ? host_name() : o.mqtt_node;
    s.url = std::string(o.mqtt_tls ? "mqtts://" : "mqtt://") +
            (o.mqtt_host.find(':') != std::string::npos ? "[" + o.mqtt_host + "]" : o.mqtt_host) + ":" +
            std::to_string(o.mqtt_port);
    s.who = Writer{"mqtt", s.url, o.mqtt_user};
    const std::string base = "spBv1.0/" + o.mqtt_group + "/";
    s.t_nbirth = base + "NBIRTH/" + s.node;
    s.t_ndeath = base + "NDEATH/" + s.node;
    s.t_ndata = base + "NDATA/" + s.node;
    s.t_ncmd = base + "NCMD/" + s.node;
    s.t_dbirth = base + "DBIRTH/" + s.node + "/" + device_id;
    s.t_ddata = base + "DDATA/" + s.node + "/" + device_id;
    s.t_dcmd = base + "DCMD/" + s.node + "/" + device_id;
    s.client_id = "plcd-" + o.mqtt_group + "-" + s.node;

    if (!s.prepared && !prepare(error)) return false;
    for (const std::string &warning : s.files.warnings) s.say(1, warning);

    // The service works in its state folder from here on.
    char cwd[4096];
    s.bd_seq_path = std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/" + mqtt::bd_seq_file_name;
    std::string note;
    s.bd_seq = mqtt::first_bd_seq(s.bd_seq_path, note);
    if (!note.empty()) s.say(1, note);

    static std::once_flag init;
    std::call_once(init, [] { mosquitto_lib_init(); });
    s.mosq = mosquitto_new(s.client_id.c_str(), true, &s);
    if (s.mosq == nullptr) {
        error = "cannot set up the MQTT client: " + std::string(std::strerror(errno));
        return false;
    }
    mosquitto_connect_callback_set(s.mosq, &State::on_connect);
    mosquitto_message_callback_set(s.mosq, &State::on_message);
    mosquitto_publish_callback_set(s.mosq, &State::on_publish);
    mosquitto_log_callback_set(s.mosq, &State::on_log);
    const std::string &password = s.files.password;
    if (!o.mqtt_user.empty() &&
        mosquitto_username_pw_set(s.mosq, o.mqtt_user.c_str(), password.empty() ? nullptr : password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        error = "cannot set the MQTT user";
        return false;
    }
    if (o.mqtt_tls) {
        const char *ca = o.mqtt_ca.empty() ? nullptr : o.mqtt_ca.c_str();
        // A key that wants a passphrase (prepare() refused one; this would be
        // one put in its place since) fails to load rather than prompting.
        const int rc = mosquitto_tls_set(s.mosq, ca, ca == nullptr ? "/etc/ssl/certs" : nullptr,
                                         o.mqtt_cert.empty() ? nullptr : o.mqtt_cert.c_str(),
                                         o.mqtt_key.empty() ? nullptr : o.mqtt_key.c_str(), mqtt::refuse_passphrase);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "cannot set up TLS for MQTT" + (ca ? " with the CA file '" + o.mqtt_ca + "'" : std::string()) +
                    ": " + mosquitto_strerror(rc);
            return false;
        }
    }
    s.started = true;
    s.thread = std::thread([&s] { s.run(); });
    return true;
}

void MqttNode::stop() {
    State &s = *s_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = true;
    }
    s.wake.notify_all();
    if (s.thread.joinable()) s.thread.join();
    if (s.mosq != nullptr) {
        mosquitto_destroy(s.mosq);
        s.mosq = nullptr;
    }
    // The password stays in memory only while the client may need it.
    std::fill(s.files.password.begin(), s.files.password.end(), '\0');
}

}  // namespace plcd
