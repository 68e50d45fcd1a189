// One instance of the program's store, as a separate process, for the tests of instances that
// share a store: it opens the store as the program does at start, then saves like the shell,
// adding a saved search of its own on every fourth save (the saves between change nothing, as the
// periodic save of an idle instance).
//
//     varneth_store_instance STORE NAME SAVES GO_FILE
//
// Prints "READY", waits for GO_FILE to exist, and at the end writes "saves=N failures=F" and the
// first failure's message, if any, on a second line to GO_FILE.NAME (through a rename, so the
// file appears complete). The instance named "A" switches to the Mocha theme before its first
// save.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "config/config_store.h"
#include "config/kv_store.h"

using namespace varneth;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s STORE NAME SAVES GO_FILE\n", argv[0]);
        return 2;
    }
    const std::filesystem::path store_path = argv[1];
    const std::string name = argv[2];
    const int saves = std::stoi(argv[3]);
    const std::filesystem::path go = argv[4];

    KvStore store = KvStore::open(store_path);
    // Both instances save back to back here, far more often than the program does; on a loaded
    // machine one may wait long for the other's lock, which the program's own 5 s would count as
    // a failed (and later retried) save.
    store.set_lock_wait(std::chrono::minutes(2));
    AppConfig config = load_config(&store);
    std::printf("READY\n");
    std::fflush(stdout);
    while (!std::filesystem::exists(go))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    if (name == "A") config.theme = VarnethTheme::Mocha;
    int failures = 0;
    std::string first_failure;
    for (int i = 0; i < saves; ++i) {
        if (i % 4 == 0) {
            SavedSearch s = default_config().saved_searches.front();
            s.id = Uuid::new_v4();
            s.name = name + "-" + std::to_string(i);
            config.saved_searches.push_back(std::move(s));
        }
        store_config(config, store);
        store.set("window", "10,20,1600,800");
        if (auto r = store.flush(); !r && ++failures == 1) first_failure = r.error().to_string();
    }
    const std::string result = go.string() + "." + name;
    if (std::FILE* f = std::fopen((result + ".part").c_str(), "w")) {
        std::fprintf(f, "saves=%d failures=%d\n%s\n", saves, failures, first_failure.c_str());
        std::fclose(f);
        std::filesystem::rename(result + ".part", result);
    }
    return 0;
}
