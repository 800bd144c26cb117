// node_files.cpp - the edge node's files (see node_files.h).
#include "service/mqtt/node_files.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace plcd::mqtt {
namespace {

// Checks the files an MQTT edge node is given before they are needed, and keeps the bdSeq counter
// on disk between runs. check_node_files reads the password and then, for a TLS broker only, loads
// the CA, certificate and key into a temporary OpenSSL context; the first failure ends the check,
// and the caller's result is filled only when all of it passed. Separately, first_bd_seq gives the
// number after the stored one, and store_bd_seq replaces the file by way of a temporary one. The
// TLS part relies on OpenSSL's error queue of the calling thread, which is cleared before loading
// begins.
constexpr std::size_t password_max = 4096;

std::string quoted(const std::string &option, const std::string &path) { return option + " '" + path + "'"; }

// Opens a file given by `option` for reading: a regular file, or an error
// that says why not. `shared` tells whether every user may read it.
int open_given(const std::string &option, const std::string &path, bool &shared, std::string &error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = quoted(option, path) + ": cannot read it: " + std::strerror(errno);
        return -1;
    }
    struct stat st{};
    // A folder also opens with O_RDONLY, so the type has to be checked. Asking the descriptor
    // rather than the path looks at the very file that was opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = quoted(option, path) + " is not a file";
        return -1;
    }
    // Only the read bit for other users counts: mode 0644 sets `shared`, mode 0640 does not. On an
    // error return `shared` is left as it was.
    shared = (st.st_mode & S_IROTH) != 0;
    return fd;
}

// Closes the file again at once, since OpenSSL opens it by path later. Trying it here first gives
// the system's reason, such as a missing file, in place of an OpenSSL one.
bool readable(const std::string &option, const std::string &path, bool &shared, std::string &error) {
    const int fd = open_given(option, path, shared, error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool read_password(const std::string &path, std::string &out, bool &shared, std::string &error) {
    const int fd = open_given("--mqtt-password-file", path, shared, error);
    if (fd < 0) return false;
    // One byte more than the limit, so that 4097 bytes without a line ending show up as too long
    // instead of being cut to 4096.
    std::string text(password_max + 1, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so this goes on until the end of the file or a
    // full buffer.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = quoted("--mqtt-password-file", path) + ": cannot read it: " + std::strerror(errno);
            ::close(fd);
            std::fill(text.begin(), text.end(), '\0');
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    // Takes off one line ending, "\n" or "\r\n", in this order because the '\r' comes first in the
    // file. "secret\r\n" gives "secret"; "secret\n\n" keeps one '\n' and is refused below.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text.size() > password_max || text.find('\n') != std::string::npos) {
        std::fill(text.begin(), text.end(), '\0');
        error = quoted("--mqtt-password-file", path) + " must hold one line with the password";
        return false;
    }
    out = std::move(text);
    return true;
}

// " (OpenSSL: reason)" for the first error queued on this thread (the cause:
// "no start line"), and the queue emptied.
std::string openssl_reason() {
    const unsigned long code = ERR_peek_error();
    // OpenSSL returns null for a code it has no text for, hence the fallback wording.
    const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return std::string(" (OpenSSL: ") + (reason != nullptr ? reason : "no reason given") + ")";
}

struct Asked {
    bool passphrase = false;
};

// Passphrase callback for the key check: it supplies zero characters, so nothing prompts on the
// terminal, and records in the caller's Asked that the key wanted a passphrase.
int note_passphrase(char *, int, int, void *userdata) {
    static_cast<Asked *>(userdata)->passphrase = true;
    return 0;
}

// The TLS files, loaded as the MQTT client loads them.
bool check_tls_files(const Options &o, std::vector<std::string> &warnings, std::string &error) {
    bool shared = false;
    if (!o.mqtt_ca.empty() && !readable("--mqtt-ca", o.mqtt_ca, shared, error)) return false;
    if (!o.mqtt_cert.empty() && !readable("--mqtt-cert", o.mqtt_cert, shared, error)) return false;
    if (!o.mqtt_key.empty()) {
        if (!readable("--mqtt-key", o.mqtt_key, shared, error)) return false;
        if (shared)
            warnings.push_back("the key file '" + o.mqtt_key +
                               "' (--mqtt-key) can be read by every user; it should be readable by the service only");
    }

    // openssl_reason reports the oldest queued error, so anything left from earlier calls must go
    // first or it would be named as the cause.
    ERR_clear_error();
    const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) {
        error = "cannot set up TLS for MQTT" + openssl_reason();
        return false;
    }
    if (!o.mqtt_ca.empty() && SSL_CTX_load_verify_locations(ctx.get(), o.mqtt_ca.c_str(), nullptr) != 1) {
        error = quoted("--mqtt-ca", o.mqtt_ca) + " holds no CA certificate in PEM form" + openssl_reason();
        return false;
    }
    // Without a client certificate there is no key to match; parse_options accepts the two only
    // together.
    if (o.mqtt_cert.empty()) return true;
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.mqtt_cert.c_str()) != 1) {
        error = quoted("--mqtt-cert", o.mqtt_cert) + " holds no certificate in PEM form" + openssl_reason();
        return false;
    }

    // If this open fails, `bio` is null, `raw` stays null and the error below reports it.
    const std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_file(o.mqtt_key.c_str(), "r"), BIO_free);
    Asked asked;
    EVP_PKEY *raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, note_passphrase, &asked) : nullptr;
    const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key(raw, EVP_PKEY_free);
    if (!key) {
        // The callback's flag tells an encrypted key from a file that is no key at all. OpenSSL's
        // own reason is dropped here, as the message already says what to do.
        if (asked.passphrase) {
            ERR_clear_error();
            error = quoted("--mqtt-key", o.mqtt_key) +
                    " is protected by a passphrase, which conveyor-plcd does not take: give the key without "
                    "one (openssl pkey -in KEY -out PLAIN), readable by the service only";
        } else {
            error = quoted("--mqtt-key", o.mqtt_key) + " holds no private key in PEM form" + openssl_reason();
        }
        return false;
    }
    // The certificate is borrowed from `ctx`, which still owns it, so it must not be freed here.
    // The comparison is of the public parts of the two.
    if (X509_check_private_key(SSL_CTX_get0_certificate(ctx.get()), key.get()) != 1) {
        ERR_clear_error();
        error = quoted("--mqtt-key", o.mqtt_key) + " is not the key of the certificate in --mqtt-cert '" +
                o.mqtt_cert + "'";
        return false;
    }
    return true;
}

bool write_all(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure; otherwise the loop could go round without
        // progress.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool check_node_files(const Options &o, NodeFiles &out, std::string &error) {
    NodeFiles files;
    if (!o.mqtt_password_file.empty()) {
        bool shared = false;
        if (!read_password(o.mqtt_password_file, files.password, shared, error)) return false;
        if (shared)
            files.warnings.push_back("the password file '" + o.mqtt_password_file +
                                     "' can be read by every user; it should be readable by the service only");
    }
    // Without TLS the CA, certificate and key paths are not looked at.
    if (o.mqtt_tls && !check_tls_files(o, files.warnings, error)) {
        std::fill(files.password.begin(), files.password.end(), '\0');
        return false;
    }
    out = std::move(files);
    return true;
}

// Returns a passphrase length of zero like note_passphrase, but ignores `userdata`, so any pointer
// may be registered with it.
int refuse_passphrase(char *, int, int, void *) { return 0; }

uint8_t first_bd_seq(const std::string &path, std::string &note) {
    note.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is the normal case of a first start and leaves `note` empty; other
        // failures to open are reported.
        if (errno != ENOENT) note = "cannot read the bdSeq file '" + path + "' (" + std::strerror(errno) + "); bdSeq starts at 0";
        return 0;
    }
    char buf[16] = {};
    ssize_t n = 0;
    do {
        // Up to 15 bytes are read though a valid file has at most 4 ("255\n"), so that trailing
        // text is seen and refused.
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // One to three digits, then an optional newline, and nothing else.
    unsigned value = 0;
    std::size_t digits = 0;
    // A failed read is treated as an empty file, which ends in the note below.
    const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
    while (digits < size && buf[digits] >= '0' && buf[digits] <= '9' && digits < 3) {
        value = value * 10 + static_cast<unsigned>(buf[digits] - '0');
        ++digits;
    }
    // "7\n" and "7" pass; "1234" fails because a fourth digit stands where only a newline may.
    const bool whole = digits > 0 && (digits == size || (digits + 1 == size && buf[digits] == '\n'));
    if (!whole || value > 255) {
        note = "the bdSeq file '" + path + "' does not hold a bdSeq from 0 to 255; bdSeq starts at 0";
        return 0;
    }
    // A stored 7 gives 8, and 255 gives 0.
    return static_cast<uint8_t>((value + 1) % 256);
}

bool store_bd_seq(const std::string &path, uint8_t value, std::string &error) {
    // Beside the target and so in the same folder, because rename replaces a file in one step only
    // within a file system.
    const std::string temporary = path + ".new";
    // O_TRUNC clears a temporary file left by an interrupted run.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = "cannot write '" + temporary + "': " + std::strerror(errno);
        return false;
    }
    // The data must be on the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    const bool written = write_all(fd, std::to_string(value) + "\n") && ::fsync(fd) == 0;
    // close and unlink may change errno, so the cause is kept for the message.
    const int saved = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        error = "cannot write '" + temporary + "': " + std::strerror(saved);
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot rename '" + temporary + "' to '" + path + "': " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself is on the disk once the folder is.
    const std::size_t slash = path.rfind('/');
    // "mqtt-bdseq" gives ".", "/mqtt-bdseq" gives "/", and "/a/b/mqtt-bdseq" gives "/a/b".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace plcd::mqtt
