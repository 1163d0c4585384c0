/* The process's first instructions on x86-64 Linux, ahead of the C library's _start.
 *
 * A launcher may start us with a parent-death signal (Go's SysProcAttr.Pdeathsig, Python's
 * preexec_fn with prctl): its end would end this run at once, possibly between its moves. Go's
 * start call returns the moment our exec has happened, and a launcher that exits then sends the
 * signal while the C library is still setting itself up (its TLS, its IRELATIVE relocations), so
 * the signal is dropped here, before anything else: prctl(PR_SET_PDEATHSIG, 0) as a bare system
 * call. Only the kernel's exec comes before it.
 *
 * The kernel's entry state is handed on untouched: %rsp (argc, argv, environment, auxv) and %rdx
 * (the loader's finaliser, zero in a static binary). The system call changes %rax, %rcx and %r11
 * only, and _start reads none of them. */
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
