// mqtt_node.h - the MQTT front-end of conveyor-plcd: a Sparkplug B edge
// node on libmosquitto. It sees only the link.
//
// Topics, for group G and node N:
//   spBv1.0/G/NBIRTH/N   bdSeq, Node Control/Rebirth and the node's figures
//   spBv1.0/G/NDEATH/N   the MQTT will (bdSeq of the session); also
//                        published on a clean stop
//   spBv1.0/G/NDATA/N    the node's figures, when they changed, every 5 s
//   spBv1.0/G/NCMD/N     Node Control/Rebirth = true: a fresh NBIRTH and DBIRTH
//   spBv1.0/G/DBIRTH/N/conveyor   every traced variable: short name, alias =
//                        debug index, datatype (sparkplug.h), value
//   spBv1.0/G/DDATA/N/conveyor    one message per traced cycle with changes,
//                        the changed variables by alias; the metric timestamp
//                        is the cycle's tick on the clock of the birth
//                        (birth time + ticks since then x the period)
//   spBv1.0/G/DCMD/N/conveyor     writes: each metric (by alias or name) forces
//                        its variable, a null metric releases it; all of one
//                        message in one change of the force table, audited as
//                        Writer{"mqtt", broker URL, MQTT user}. Only with
//                        --mqtt-allow-writes; otherwise nothing changes and
//                        the refusal is logged once per broker connection
//                        (MQTT does not say which client published).
// `seq` is 0 in NBIRTH and steps by one, wrapping after 255, over every
// message of the node after it (DBIRTH, NDATA, DDATA). bdSeq steps after
// every session that came up, wrapping after 255, and goes on across
// restarts: the file mqtt-bdseq in the state folder holds the bdSeq of the
// last session begun, written before the connect whose will carries it; a
// run begins one after it (0 when the file is missing or unreadable).
//
// Threads: one publisher thread owns the mosquitto client: it connects,
// runs the network loop, reads the link's change history (which never
// blocks) into a bounded queue of 256 cycles and publishes from it while
// the socket takes data. It sleeps on the socket, until shortly after the
// next traced cycle is due (the last one's arrival plus a period), so that
// each cycle costs it one wake-up and its DDATA leaves at once; the scan
// thread never waits for it, and the link's threads do not wake it. A broker that is down or slow therefore never
// reaches the scan: when the queue is full its cycles are dropped, counted
// (plcd_mqtt_dropped_total), and a rebirth follows once the broker takes
// data again, so a subscriber never keeps a stale value. While no session
// is up nothing is queued: every session starts with a birth.
//
// TLS (mqtts://): the broker's certificate is checked against --mqtt-ca or
// the system's CAs; --mqtt-cert/--mqtt-key give a client certificate. A key
// is never asked a passphrase for (prepare() refuses one that has one).
//
// Reconnects: 0.5 s after a failure, doubling to 30 s, back to 0.5 s after
// a session came up; a rebirth after every reconnect. A failure is logged
// once (WARNING) until its reason changes or a session comes up.
//
// Counted in the link's registry: plcd_mqtt_published_total,
// plcd_mqtt_dropped_total, plcd_mqtt_connects_total,
// plcd_mqtt_commands_total{result="applied|refused|invalid"} and
// plcd_clients{frontend="mqtt"} (1 while a session is up).
#ifndef CONVEYOR_PLCD_MQTT_NODE_H
#define CONVEYOR_PLCD_MQTT_NODE_H

#include <memory>
#include <string>

#include "service/options.h"
#include "service/plc_link.h"

namespace plcd {

constexpr std::size_t mqtt_queue_cycles = 256;

class MqttNode {
public:
    MqttNode(PlcLink &plc, const Options &options);
    ~MqttNode();
    MqttNode(const MqttNode &) = delete;
    MqttNode &operator=(const MqttNode &) = delete;

    // Reads the password file and checks the CA, certificate and key
    // (node_files.h), before the PLC starts. False with `error` set to one
    // line that names the option and the file. Main thread, once, before
    // start; touches neither the link nor the network.
    bool prepare(std::string &error);

    // Logs prepare()'s warnings (prepares first when it was not called),
    // reads the bdSeq file in the current folder (the state folder), sets
    // the client up and starts the publisher thread, which connects in the
    // background (a broker that is not there yet is no error). False with
    // `error` set when the configuration cannot work. Main thread, once.
    bool start(std::string &error);

    // Publishes NDEATH when a session is up (waiting up to 2 s for it to
    // leave), disconnects and joins the thread. Idempotent; main thread.
    void stop();

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace plcd

#endif
