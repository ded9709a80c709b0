// A user's translation unit, compiled as C++17: the public headers compile there and
// leave the user's scope free for names that the internals use.
#include <vornish/containers.hpp>
#include <vornish/vornish.hpp>

struct TreeNode {  // the internals' own names, free for the user
    int key;
};
struct CLock {};
struct CHeap {};
int g_pHeap = 0;

int Cxx17UserSum() {
    vornish::private_heap heap(1 << 16);
    vornish::map<int, TreeNode> nodes(heap);
    for (int i = 1; i <= 10; ++i) nodes.emplace(i, TreeNode{i});
    int sum = g_pHeap;
    for (const auto& entry : nodes) sum += entry.second.key;
    return sum;
}
