/* The process's first instructions on x86-64 Linux, ahead of the C library's _start.
 *
 * A launcher may start us with a parent-death signal (Go's SysProcAttr.Pdeathsig, Python's
 * preexec_fn with prctl): its end would end this run at once, possibly between its moves. Go's
 * start call returns the moment our exec has happened, and a launcher that exits then sends the
 * signal while the C library is still setting itself up (its TLS, its IRELATIVE relocations), so
 * the signal is dropped here, before anything else: prctl(PR_SET_PDEATHSIG, 0) as a bare system
 * call. In the static build only the kernel's exec comes before it; in the dynamically linked
 * sanitizer build the dynamic loader runs first.
 *
 * The kernel's entry state that _start reads is handed on untouched: %rsp (argc, argv,
 * environment, auxv) and %rdx (the loader's finaliser, zero in a static binary). This stub writes
 * %rax, %rdi and %rsi, and the system call %rcx and %r11; _start reads none of them.
 *
 * No .note.gnu.property is needed: the stub is entered by a jump from the kernel (no indirect
 * branch target), and a toolchain that marks CET makes the link drop the marking for the whole
 * program rather than fail.
 *
 * CMake picks this file by the processor name, which a -m32 build on an x86-64 host shares: the
 * 64-bit system call number would be wrong there. */
#ifndef __x86_64__
#error "entry_linux_x86_64.S is x86-64 code: build the 32-bit updater with entry_linux.c"
#endif
        .text
        .globl UpdateEntry
        .type UpdateEntry, @function
UpdateEntry:
        mov $157, %eax          /* SYS_prctl */
        mov $1, %edi            /* PR_SET_PDEATHSIG */
        xor %esi, %esi          /* no signal */
        syscall
        jmp _start
        .size UpdateEntry, . - UpdateEntry

        .section .note.GNU-stack, "", @progbits
