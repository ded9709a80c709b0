// Containers in a Vornish heap over vornish::allocator (needs Boost's headers):
// Boost.Container's, and Boost.Unordered's hash tables. A container made in a shared
// heap (as a named object, say) is used by every process that has the heap open.
#pragma once

#include <boost/container/deque.hpp>
#include <boost/container/list.hpp>
#include <boost/container/map.hpp>
#include <boost/container/set.hpp>
#include <boost/container/string.hpp>
#include <boost/container/vector.hpp>
#include <boost/functional/hash.hpp>
#include <boost/unordered_map.hpp>
#include <boost/unordered_set.hpp>
#include <functional>
#include <utility>

#include "vornish/allocator.hpp"

namespace vornish {

template <class T>
using vector = boost::container::vector<T, allocator<T>>;

template <class T>
using deque = boost::container::deque<T, allocator<T>>;

template <class T>
using list = boost::container::list<T, allocator<T>>;

template <class K, class V, class Compare = std::less<K>>
using map = boost::container::map<K, V, Compare, allocator<std::pair<const K, V>>>;

template <class K, class Compare = std::less<K>>
using set = boost::container::set<K, Compare, allocator<K>>;

// The hash tables hash with boost::hash, which knows vornish::string (std::hash does not).
template <class K, class V, class Hash = boost::hash<K>, class Equal = std::equal_to<K>>
using unordered_map = boost::unordered_map<K, V, Hash, Equal, allocator<std::pair<const K, V>>>;

template <class K, class Hash = boost::hash<K>, class Equal = std::equal_to<K>>
using unordered_set = boost::unordered_set<K, Hash, Equal, allocator<K>>;

using string = boost::container::basic_string<char, std::char_traits<char>, allocator<char>>;

}  // namespace vornish
