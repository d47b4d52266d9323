/* The floor of any process: a static binary that exits at once. */
__asm__(
    ".text\n"
    ".globl _start\n"
    "_start:\n"
    "  mov $231, %eax\n" /* exit_group */
    "  xor %edi, %edi\n"
    "  syscall\n"
    "  hlt\n");
