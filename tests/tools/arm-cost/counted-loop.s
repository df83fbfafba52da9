// A static aarch64 program whose executed instructions can be counted by hand, for
// the instruction counter's test. Assembled with --defsym LOOPS=L (L >= 1), it runs
//     5 + 3 L + ceil(L / 2)
// instructions: five outside the loop, three per pass, and one more on every pass
// whose counter is odd (a branch taken on alternate passes, so that blocks are entered
// at two places). It exits with status (ceil(L / 2) mod 256), the count of odd passes.
    .text
    .globl _start
_start:
    ldr x0, =LOOPS
    mov x1, #0
1:  tbz x0, #0, 2f
    add x1, x1, #1
2:  subs x0, x0, #1
    b.ne 1b
    mov x0, x1
    mov x8, #93  // exit
    svc #0
    .ltorg
