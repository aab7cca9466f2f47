// The store's real writer in a process of its own, for the kill loop and the concurrent writers in
// the store tests:
//   local_store_writer DIR write         opens the store, prints "open", then queues large
//                                        changes on the writer thread and waits for each until it
//                                        is killed
//   local_store_writer DIR open          opens the store, prints how many keys it holds and exits
//   local_store_writer DIR keys NAME N   opens the store, prints "open", waits for a line on its
//                                        standard input, then sets NAME0 … NAME<N-1> one by one
//                                        and prints how many failed
#include <iostream>
#include <string>
#include <string_view>

#include "local_store.hpp"

int main(int argc, char** argv) {
    const std::string_view mode = argc > 2 ? argv[2] : "";
    if (!(argc == 3 && (mode == "write" || mode == "open")) && !(argc == 5 && mode == "keys")) {
        std::cerr << "usage: local_store_writer DIR write|open|keys NAME N\n";
        return 2;
    }
    auto store = tarnvale::LocalStore::open(argv[1], "app.tarnvale.desktop");
    if (!store) {
        std::cerr << store.error() << "\n";
        return 1;
    }
    if (mode == "open") {
        std::cout << store.value()->contents().size() << std::endl;
        return 0;
    }
    std::cout << "open" << std::endl;
    if (mode == "keys") {
        std::string go;
        std::getline(std::cin, go);
        const std::string name = argv[3];
        const int count = std::stoi(argv[4]);
        int failed = 0;
        for (int i = 0; i < count; ++i) {
            tarnvale::Status set = store.value()->set(name + std::to_string(i), std::to_string(i));
            if (!set) {
                std::cerr << set.error() << "\n";
                ++failed;
            }
        }
        std::cout << failed << std::endl;
        return 0;
    }
    for (long round = 0;; ++round) {
        std::string value(1 << 20, static_cast<char>('a' + round % 26));
        store.value()->queue_set("tarnvale:big", value, nullptr);
        store.value()->queue_set("tarnvale:round", std::to_string(round), nullptr);
        store.value()->flush();
    }
}
