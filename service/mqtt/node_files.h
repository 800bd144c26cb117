// node_files.h - the files of the MQTT edge node: the password, CA,
// certificate and key it is given, checked before the PLC starts, and the
// bdSeq it keeps in the state folder across restarts.
//
// The checks load the TLS files with OpenSSL as the MQTT client will load
// them at its first connect, so that a file that cannot work stops the
// service at start with a line that names the option and the file,
// instead of a failed connect later on. Nothing here logs: the caller gets
// the error or the warnings as text. Main thread, apart from the bdSeq
// functions (the publisher thread).
//
// Errors: false with `error` set to one line; nothing throws.
#ifndef CONVEYOR_PLCD_MQTT_NODE_FILES_H
#define CONVEYOR_PLCD_MQTT_NODE_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "service/options.h"

namespace plcd::mqtt {

// What the start-up check of the node's files found.
struct NodeFiles {
    std::string password;               // the first line of --mqtt-password-file ("" without one)
    std::vector<std::string> warnings;  // secrets that every user of the machine can read
};

// Reads the password file (one line, at most 4 KiB) and checks that the CA
// file holds certificates, that the client certificate and key can be read,
// that the key needs no passphrase and that it belongs to the certificate.
// Never asks for a passphrase and never logs the contents of a file.
bool check_node_files(const Options &options, NodeFiles &out, std::string &error);

// An OpenSSL passphrase callback that gives none: handed to the MQTT
// client, so that a key that wants a passphrase fails to load instead of
// prompting on the terminal (OpenSSL's default) and blocking the node.
int refuse_passphrase(char *buf, int size, int rwflag, void *userdata);

// The bdSeq file in the state folder: the decimal bdSeq (0 to 255) of the
// last session begun, one line.
constexpr const char *bd_seq_file_name = "mqtt-bdseq";

// The bdSeq of the first session of this run: one after the one in `path`,
// wrapping from 255 to 0; 0 when the file does not exist. A file that
// cannot be read or does not hold a bdSeq also gives 0, with `note` set to
// one line for the log (empty otherwise).
uint8_t first_bd_seq(const std::string &path, std::string &note);

// Writes `value` to `path` so that a crash leaves the old file or the new
// one, whole: a temporary file beside it, fsync, rename, fsync of the
// folder. Blocks for the disk; never the scan thread.
bool store_bd_seq(const std::string &path, uint8_t value, std::string &error);

}  // namespace plcd::mqtt

#endif
