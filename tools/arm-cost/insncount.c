/* A qemu TCG plugin that counts the guest instructions a user-mode program executes.
 *
 * At exit it writes one line to qemu's log (enable it with -d plugin; -D FILE sends it
 * to a file):
 *     insncount: total=N vcpus=M
 * N is the number of guest instructions executed, M the number of virtual CPUs (in
 * user mode: guest threads) that ran. The count is exact for one thread: each
 * translated block adds its instruction count, inline, every time it is entered, and a
 * block is left early only by a guest fault. With more threads the unlocked additions
 * can lose counts, so a caller that needs the exact figure requires vcpus=1.
 *
 * Debian's qemu 7.2 ships no qemu-plugin.h, so the few declarations used are written
 * below from the documented plugin interface, version 1 (qemu 7.2's). Built with the
 * host compiler: gcc -shared -fPIC -O2 -o libtovrin_insncount.so insncount.c */
#include <inttypes.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define TOVRIN_PLUGIN_EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;

/* What qemu tells a plugin when it installs it. */
typedef struct {
    const char *target_name;
    struct {
        int min;
        int cur;
    } version;
    bool system_emulation;
    union {
        struct {
            int smp_vcpus;
            int max_vcpus;
        } system;
    };
} qemu_info_t;

struct qemu_plugin_tb;

enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };

void qemu_plugin_register_vcpu_init_cb(qemu_plugin_id_t id, void (*cb)(qemu_plugin_id_t id, unsigned int vcpu_index));
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id,
                                           void (*cb)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb));
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op, void *ptr,
                                              uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, void (*cb)(qemu_plugin_id_t id, void *userdata),
                                    void *userdata);
void qemu_plugin_outs(const char *string);

/* The interface version this plugin was written against; qemu refuses a plugin whose
 * version lies outside the range it supports. */
TOVRIN_PLUGIN_EXPORT int qemu_plugin_version = 1;

/* Added to by translated code (inline) and read once at exit. */
static uint64_t executed;
/* Written by qemu's vCPU start-up, which runs one vCPU at a time. */
static unsigned int vcpus;

static void onVcpuInit(qemu_plugin_id_t id, unsigned int vcpu_index) {
    (void)id;
    if (vcpu_index + 1 > vcpus) vcpus = vcpu_index + 1;
}

/* Runs once per translated block: the block adds its length each time it runs. */
static void onTranslate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed, qemu_plugin_tb_n_insns(tb));
}

static void onExit(qemu_plugin_id_t id, void *userdata) {
    (void)id;
    (void)userdata;
    char line[96];
    snprintf(line, sizeof line, "insncount: total=%" PRIu64 " vcpus=%u\n", executed, vcpus);
    qemu_plugin_outs(line);
}

TOVRIN_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
    (void)argv;
    if (argc != 0) {
        fprintf(stderr, "insncount: takes no arguments\n");
        return -1;
    }
    if (info->system_emulation) {
        fprintf(stderr, "insncount: for user-mode emulation only\n");
        return -1;
    }
    qemu_plugin_register_vcpu_init_cb(id, onVcpuInit);
    qemu_plugin_register_vcpu_tb_trans_cb(id, onTranslate);
    qemu_plugin_register_atexit_cb(id, onExit, NULL);
    return 0;
}
