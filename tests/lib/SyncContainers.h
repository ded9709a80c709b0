// The containers that the cross-process container test makes in a shared heap, and
// the changes its helper process makes to them.
#pragma once

#include <mutex>

#include "vornish/containers.hpp"
#include "vornish/vornish.hpp"

using ByName = vornish::unordered_map<vornish::string, int>;
using Hashed = vornish::unordered_set<int>;
using Queue = vornish::deque<int>;
using Words = vornish::list<vornish::string>;
using Ordered = vornish::set<int>;

struct SharedContainers {
    ByName* byName;
    Hashed* hashed;
    Queue* queue;
    Words* words;
    Ordered* ordered;
};

// map {one 1, two 2, three 3}, hashed 1..100, queue 0..999, words alpha beta,
// ordered {10, 20, 30}.
inline SharedContainers MakeContainers(vornish::heap& h) {
    std::lock_guard<vornish::heap> guard(h);
    SharedContainers c{h.find_or_construct<ByName>("by-name", h), h.find_or_construct<Hashed>("hashed", h),
                       h.find_or_construct<Queue>("queue", h), h.find_or_construct<Words>("words", h),
                       h.find_or_construct<Ordered>("ordered", h)};
    (*c.byName)[vornish::string("one", h)] = 1;
    (*c.byName)[vornish::string("two", h)] = 2;
    (*c.byName)[vornish::string("three", h)] = 3;
    for (int i = 1; i <= 100; ++i) c.hashed->insert(i);
    for (int i = 0; i < 1000; ++i) c.queue->push_back(i);
    c.words->emplace_back("alpha", h);
    c.words->emplace_back("beta", h);
    for (int i : {10, 20, 30}) c.ordered->insert(i);
    return c;
}

inline SharedContainers FindContainers(vornish::heap& h) {
    return {h.find<ByName>("by-name"), h.find<Hashed>("hashed"), h.find<Queue>("queue"), h.find<Words>("words"),
            h.find<Ordered>("ordered")};
}

// map: one becomes 2, four 4 added; hashed: 1 out, 1000 in; queue: -1 in front,
// 999 off the back, 5000 on it; words: zero in front; ordered: 5 in.
inline void UpdateContainers(vornish::heap& h, SharedContainers& c) {
    std::lock_guard<vornish::heap> guard(h);
    ++(*c.byName)[vornish::string("one", h)];
    c.byName->emplace(vornish::string("four", h), 4);
    c.hashed->erase(1);
    c.hashed->insert(1000);
    c.queue->push_front(-1);
    c.queue->pop_back();
    c.queue->push_back(5000);
    c.words->emplace_front("zero", h);
    c.ordered->insert(5);
}
