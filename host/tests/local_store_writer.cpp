// The store's real writer in a process of its own, for the kill loop in the store tests:
//   local_store_writer DIR write   opens the store, prints "open", then queues large changes
//                                  on the writer thread and waits for each until it is killed
//   local_store_writer DIR open    opens the store, prints how many keys it holds and exits
#include <iostream>
#include <string>
#include <string_view>

#include "local_store.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: local_store_writer DIR write|open\n";
        return 2;
    }
    auto store = tarnvale::LocalStore::open(argv[1], "app.tarnvale.desktop");
    if (!store) {
        std::cerr << store.error() << "\n";
        return 1;
    }
    if (std::string_view(argv[2]) == "open") {
        std::cout << store.value()->contents().size() << std::endl;
        return 0;
    }
    std::cout << "open" << std::endl;
    for (long round = 0;; ++round) {
        std::string value(1 << 20, static_cast<char>('a' + round % 26));
        store.value()->queue_set("tarnvale:big", value, nullptr);
        store.value()->queue_set("tarnvale:round", std::to_string(round), nullptr);
        store.value()->flush();
    }
}
