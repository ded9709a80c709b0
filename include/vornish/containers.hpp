// Containers in a Vornish heap: Boost.Container's, over vornish::allocator (needs
// Boost's headers). A container made in a shared heap (as a named object, say) is
// used by every process that has the heap open.
#pragma once

#include <boost/container/map.hpp>
#include <boost/container/string.hpp>
#include <boost/container/vector.hpp>
#include <functional>
#include <utility>

#include "vornish/allocator.hpp"

namespace vornish {

template <class T>
using vector = boost::container::vector<T, allocator<T>>;

template <class K, class V, class Compare = std::less<K>>
using map = boost::container::map<K, V, Compare, allocator<std::pair<const K, V>>>;

using string = boost::container::basic_string<char, std::char_traits<char>, allocator<char>>;

}  // namespace vornish
