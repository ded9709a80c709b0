// What the Boost programs share: the managed segment, its allocator and strings, the
// guard of an interprocess_mutex, and the deadline of every wait on a condition.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/string.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <string>

namespace bip = boost::interprocess;

using Segment = bip::managed_shared_memory;
template <class T>
using Allocator = bip::allocator<T, Segment::segment_manager>;
using String = bip::basic_string<char, std::char_traits<char>, Allocator<char>>;
using Lock = bip::scoped_lock<bip::interprocess_mutex>;

// 60 s from now: a wait that runs past it has a hung or dead peer.
inline boost::posix_time::ptime Patience() {
    return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(60);
}
