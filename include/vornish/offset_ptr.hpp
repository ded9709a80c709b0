// vornish::offset_ptr: a pointer that stores the distance to its target, so that it
// stays valid in every process however each maps the region (needs Boost's headers).
#pragma once

#include <boost/interprocess/offset_ptr.hpp>

namespace vornish {

template <class T>
using offset_ptr = boost::interprocess::offset_ptr<T>;

}  // namespace vornish
