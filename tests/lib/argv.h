// Command lines for the unit tests of option parsing: an argument vector
// that getopt may permute, and a parse run as an applet's entry runs it.
#pragma once

#include <getopt.h>
#include <initializer_list>
#include <string>
#include <vector>

#include "capture.h"

// Writable copies of the words and the null-ended vector, alive as long
// as the object.
struct args {
    args(std::initializer_list<const char *> list) : args(std::vector<const char *>(list)) {}
    // The applet's name in front of the words.
    args(const char *name, const std::vector<const char *> &words) : args(with_name(name, words)) {}
    explicit args(const std::vector<const char *> &list)
    {
        for (const char *s : list)
            store.emplace_back(s);
        for (auto &s : store)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return int(ptrs.size()) - 1; }
    char **argv() { return ptrs.data(); }
    std::vector<std::string> store;
    std::vector<char *> ptrs;

private:
    static std::vector<const char *> with_name(const char *name, const std::vector<const char *> &words)
    {
        std::vector<const char *> all = {name};
        all.insert(all.end(), words.begin(), words.end());
        return all;
    }
};

// Runs fn (a parse of a fresh command line) with getopt started afresh
// and the applet's name set, as the dispatcher leaves them; returns what
// it wrote on standard error (getopt's messages).
template <class F> std::string parse_as(const char *applet, F fn)
{
    const char *saved = qv_applet_name;
    qv_applet_name = applet;
    optind = 0;
    std::string err = capture_fd(2, fn);
    qv_applet_name = saved;
    return err;
}
