// One process drives a unit at a time: an advisory lock file per unit (its
// port, and its serial number once known) in $XDG_RUNTIME_DIR, else in
// $TMPDIR, else /tmp.  A lock goes with the process, so a crash never leaves
// a unit claimed.  A plain object of the worker thread.
#pragma once

#include <map>
#include <string>

class UnitClaims {
public:
    UnitClaims() = default;
    ~UnitClaims();
    UnitClaims(const UnitClaims &) = delete;
    UnitClaims &operator=(const UnitClaims &) = delete;

    // Who holds a unit: read from the lock file of the holder.
    struct Holder {
        long pid = 0;
        std::string port, serial;
    };

    // Claims `key` ("port 1-4.2", "serial 123200418") for this process,
    // writing `port` and `serial` (texts for the message others see) into
    // it; true when this process holds it afterwards.  False with `holder`
    // filled when another process holds it.
    bool take(const std::string &key, const std::string &port, const std::string &serial, Holder *holder);
    bool holds(const std::string &key) const { return m_fds.count(key) != 0; }
    void release(const std::string &key);
    // Every claim but those whose key is `keep` or `keepToo`.
    void releaseAllBut(const std::string &keep, const std::string &keepToo = std::string());
    void releaseAll() { releaseAllBut(std::string()); }

    static std::string portKey(const std::string &port) { return "port " + port; }
    static std::string serialKey(unsigned serial) { return "serial " + std::to_string(serial); }
    // The folder of the lock files.
    static std::string directory();

private:
    std::map<std::string, int> m_fds;
};
