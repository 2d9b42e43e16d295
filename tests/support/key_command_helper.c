/* A stand-in key command for the command provider's tests, driven by its
 * arguments:
 *   key [B64]              read stdin, print {"key_b64":"B64"} and a line feed
 *   print TEXT             read stdin, print TEXT as it is
 *   fail TEXT CODE         write TEXT to stderr, exit with CODE
 *   bad-stderr             write invalid UTF-8 to stderr, exit 1
 *   signal                 die from SIGKILL
 *   close-stdin            close stdin at once, then print a key
 *   flood out|err          write 2 MiB to stdout or stderr
 *   record FILE ARGS...    copy stdin to FILE and the ARGS (each followed by a
 *                          line feed) to FILE.args, then print a key
 *   env NAME               print {"key_b64":"<value of NAME>"}
 *   fds                    print a key if only descriptors 0-2 are open,
 *                          else exit 3 naming the others on stderr
 *   spaces-then-key N      write N spaces, then read stdin, then print a key
 *   hang                   read stdin, then never exit
 *   close-outputs-then-hang  read stdin, close stdout and stderr, never exit
 *   grandchild             start a grandchild that keeps stdout and stderr
 *                          open until the reading ends of both are closed;
 *                          print a key and exit
 *   await FILE             create FILE.started, wait until FILE exists, then
 *                          read stdin and print a key
 */
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define DEFAULT_KEY "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="

static char* read_stdin(size_t* len) {
    size_t cap = 4096, n = 0;
    char* buf = malloc(cap);
    for (;;) {
        if (n == cap) buf = realloc(buf, cap *= 2);
        ssize_t r = read(0, buf + n, cap - n);
        if (r <= 0) break;
        n += (size_t)r;
    }
    *len = n;
    return buf;
}

static void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) exit(9);
        p += w;
        n -= (size_t)w;
    }
}

static void print_key(const char* b64) {
    printf("{\"key_b64\":\"%s\"}\n", b64);
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const char* mode = argv[1];
    size_t len = 0;
    if (strcmp(mode, "key") == 0) {
        free(read_stdin(&len));
        print_key(argc > 2 ? argv[2] : DEFAULT_KEY);
        return 0;
    }
    if (strcmp(mode, "print") == 0 && argc > 2) {
        free(read_stdin(&len));
        write_all(1, argv[2], strlen(argv[2]));
        return 0;
    }
    if (strcmp(mode, "fail") == 0 && argc > 3) {
        free(read_stdin(&len));
        write_all(2, argv[2], strlen(argv[2]));
        return atoi(argv[3]);
    }
    if (strcmp(mode, "bad-stderr") == 0) {
        free(read_stdin(&len));
        write_all(2, "bad \xff\xfe end\xe2\x82", 12);
        return 1;
    }
    if (strcmp(mode, "signal") == 0) {
        free(read_stdin(&len));
        kill(getpid(), SIGKILL);
        return 0;
    }
    if (strcmp(mode, "close-stdin") == 0) {
        close(0);
        print_key(DEFAULT_KEY);
        return 0;
    }
    if (strcmp(mode, "flood") == 0 && argc > 2) {
        int fd = strcmp(argv[2], "err") == 0 ? 2 : 1;
        static char block[65536];
        memset(block, ' ', sizeof block);
        for (int i = 0; i < 32; ++i) write_all(fd, block, sizeof block);
        return 0;
    }
    if (strcmp(mode, "record") == 0 && argc > 2) {
        char* in = read_stdin(&len);
        FILE* f = fopen(argv[2], "wb");
        if (!f) return 5;
        fwrite(in, 1, len, f);
        fclose(f);
        free(in);
        char path[4096];
        snprintf(path, sizeof path, "%s.args", argv[2]);
        f = fopen(path, "wb");
        if (!f) return 5;
        for (int i = 3; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
        fclose(f);
        print_key(DEFAULT_KEY);
        return 0;
    }
    if (strcmp(mode, "env") == 0 && argc > 2) {
        free(read_stdin(&len));
        const char* v = getenv(argv[2]);
        print_key(v ? v : "");
        return 0;
    }
    if (strcmp(mode, "fds") == 0) {
        free(read_stdin(&len));
        DIR* d = opendir("/proc/self/fd");
        if (!d) return 6;
        int self = dirfd(d), extra = 0;
        struct dirent* e;
        while ((e = readdir(d)) != NULL) {
            if (e->d_name[0] == '.') continue;
            int fd = atoi(e->d_name);
            if (fd > 2 && fd != self) {
                fprintf(stderr, "open descriptor %d ", fd);
                extra = 1;
            }
        }
        closedir(d);
        if (extra) return 3;
        print_key(DEFAULT_KEY);
        return 0;
    }
    if (strcmp(mode, "hang") == 0 || strcmp(mode, "close-outputs-then-hang") == 0) {
        free(read_stdin(&len));
        if (mode[0] == 'c') {
            close(1);
            close(2);
        }
        for (;;) pause();
    }
    if (strcmp(mode, "grandchild") == 0) {
        free(read_stdin(&len));
        const pid_t grandchild = fork();
        if (grandchild < 0) return 7;
        if (grandchild == 0) {
            /* A pipe's writing end reports an error once no reader is left. */
            struct pollfd fds[2] = {{1, 0, 0}, {2, 0, 0}};
            while (!(fds[0].revents & POLLERR) || !(fds[1].revents & POLLERR)) {
                fds[0].revents = fds[1].revents = 0;
                poll(fds, 2, 100);
            }
            _exit(0);
        }
        print_key(DEFAULT_KEY);
        return 0;
    }
    if (strcmp(mode, "await") == 0 && argc > 2) {
        char started[4096];
        snprintf(started, sizeof started, "%s.started", argv[2]);
        FILE* f = fopen(started, "wb");
        if (!f) return 5;
        fclose(f);
        const struct timespec pause_for = {0, 2000000};
        while (access(argv[2], F_OK) != 0) nanosleep(&pause_for, NULL);
        free(read_stdin(&len));
        print_key(DEFAULT_KEY);
        return 0;
    }
    if (strcmp(mode, "spaces-then-key") == 0 && argc > 2) {
        long n = atol(argv[2]);
        static char block[65536];
        memset(block, ' ', sizeof block);
        while (n > 0) {
            size_t k = n > (long)sizeof block ? sizeof block : (size_t)n;
            write_all(1, block, k);
            n -= (long)k;
        }
        free(read_stdin(&len));
        print_key(DEFAULT_KEY);
        return 0;
    }
    return 64;
}
