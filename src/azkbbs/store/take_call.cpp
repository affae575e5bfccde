/*
 * Picks the lowest free callsign and marks it pending under one hold of lock_.
 */
#include "azkbbs/store.hpp"

namespace azk {

std::string Store::take_call(const std::string& prefix, int width) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::string call = next_call(prefix, width);
    enroll_begin(call, "");
    return call;
}

}  // namespace azk
