/*
 * Runs veltrak on a generated profile and reports on it when things go wrong. The
 * profile_directory base is built first, so launch() can hand its settings to tunnel_process; the
 * constructor then waits for the port.
 */
#include "profile_tunnel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

namespace veltrak::test {

namespace {

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string tail(const std::string& text, std::size_t n)
{
    // 5000 characters with n = 3000 give "..." and the last 3000; a shorter text comes back whole.
    return text.size() > n ? "..." + text.substr(text.size() - n) : text;
}

} // namespace

profile_tunnel::profile_tunnel(const tunnel_profile& profile) : profile_directory(profile), tunnel_process(launch())
{
    // The destructor does not run after a throw here, so the diagnostics travel in the exception.
    if (!wait_listening(local_port, std::chrono::seconds(10)))
        throw std::runtime_error("veltrak does not listen (" + describe_end() + ")\n" + diagnostics());
}

profile_tunnel::~profile_tunnel()
{
    // An orderly stop flushes the log.
    stop();
    if (testing::Test::HasFailure())
        std::cerr << "tunnel in " << dir << "\n" << diagnostics() << std::endl;
}

std::string profile_tunnel::log() const
{
    return read_text(dir + "/tunnel.log");
}

std::string profile_tunnel::diagnostics() const
{
    return "--- tunnel log (end) ---\n" + tail(log(), 3000) + "\n--- tunnel stderr (end) ---\n" +
           tail(standard_error(), 1500);
}

} // namespace veltrak::test
