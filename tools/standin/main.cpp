// krovel_standin: a local stand-in for the platform's SDK service, for
// development, the demo and tests.
//
//   krovel_standin [--answers FILE] [--port N] [--port-file FILE] [--log FILE]
//
// Serves the routes named in the answer file (by default the file next to
// this program's sources, which allows everything and keeps all handling
// local) on 127.0.0.1:N over plain HTTP. Port 0, the default, picks a free
// port. Once listening it prints "listening on http://127.0.0.1:PORT" to
// standard output and, with --port-file, writes the port number to FILE
// (written under another name and renamed, so a reader never sees half of
// it). Each request is logged as one line (method, target, body) to standard
// error or to --log FILE. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>

#include "http_server/http_server.hpp"
#include "standin/answers.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: krovel_standin [--answers FILE] [--port N] [--port-file FILE] [--log FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string answers_path = KROVEL_STANDIN_DEFAULT_ANSWERS;
    std::string port_file;
    std::string log_path;
    unsigned long port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (arg == "--answers") {
            answers_path = value;
        } else if (arg == "--port") {
            char* end = nullptr;
            port = std::strtoul(value, &end, 10);
            if (*value == '\0' || *end != '\0' || port > 65535) return usage();
        } else if (arg == "--port-file") {
            port_file = value;
        } else if (arg == "--log") {
            log_path = value;
        } else {
            return usage();
        }
    }

    auto answers = krovel::standin::load_answers(answers_path);
    if (!answers.ok()) {
        std::fprintf(stderr, "krovel_standin: %s\n", answers.error().c_str());
        return 1;
    }
    FILE* log = stderr;
    if (!log_path.empty()) {
        log = std::fopen(log_path.c_str(), "a");
        if (log == nullptr) {
            std::fprintf(stderr, "krovel_standin: cannot open log file %s\n", log_path.c_str());
            return 1;
        }
    }

    // Block the stop signals before any server thread starts, so that only
    // sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        const krovel::standin::AnswerMap& table = answers.value();
        std::mutex log_mutex;
        krovel::http_server::HttpServer server(krovel::http_server::HttpServer::Tls::Off,
                                               static_cast<uint16_t>(port));
        server.set_recording(false);
        server.set_handler([&](const krovel::http_server::RecordedRequest& request) {
            {
                std::lock_guard<std::mutex> lock(log_mutex);
                std::fputs(krovel::standin::log_line(request).c_str(), log);
                std::fflush(log);
            }
            return krovel::standin::answer_request(table, request);
        });

        if (!port_file.empty()) {
            const std::string partial = port_file + ".partial";
            {
                std::ofstream out(partial);
                out << server.port() << '\n';
            }
            if (std::rename(partial.c_str(), port_file.c_str()) != 0) {
                std::fprintf(stderr, "krovel_standin: cannot write port file %s\n", port_file.c_str());
                return 1;
            }
        }
        std::printf("listening on %s\n", server.base_url().c_str());
        std::fflush(stdout);

        int received = 0;
        sigwait(&stop_signals, &received);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "krovel_standin: %s\n", e.what());
        return 1;
    }
    if (log != stderr) std::fclose(log);
    return 0;
}
