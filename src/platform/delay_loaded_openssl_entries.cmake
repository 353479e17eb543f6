# Writes OUTPUT, a C++ file with one entry point per name in SYMBOLS_FILE for the OpenSSL
# functions loaded on first use (delay_loaded_openssl.h). Each entry point jumps through its
# table entry; an entry first leads to a stub that saves the argument registers, asks
# mirval_openssl_resolve for the function (loading OpenSSL once) and jumps there.
file(STRINGS ${SYMBOLS_FILE} symbols REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
list(LENGTH symbols count)
set(entries "")
set(firsts "")
set(slots "")
set(names "")
set(index 0)
foreach(symbol IN LISTS symbols)
  string(APPEND entries "  .globl ${symbol}\n  .type ${symbol}, @function\n  .p2align 4\n${symbol}:\n  endbr64\n  jmp *mirval_openssl_slots+${index}*8(%rip)\n  .size ${symbol}, .-${symbol}\n")
  string(APPEND firsts ".Lfirst_${index}:\n  endbr64\n  pushq $${index}\n  jmp .Lresolve\n")
  string(APPEND slots "  .quad .Lfirst_${index}\n")
  string(APPEND names "    \"${symbol}\",\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new "// Generated from ${SYMBOLS_FILE}; do not edit.
#include <cstddef>

#if !defined(__x86_64__)
#error \"the delay-loaded OpenSSL entry points are written for x86-64\"
#endif

extern \"C\" {
extern const std::size_t mirval_openssl_count = ${count};
extern const char* const mirval_openssl_names[] = {
${names}};
}

asm(R\"(
  .text
${entries}
${firsts}
  .p2align 4
.Lresolve:
  # The stack holds the entry's index above the caller's return address; the caller's
  # argument registers are kept across the call and restored for the function.
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  subq $136, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  movq 192(%rsp), %rdi
  call mirval_openssl_resolve@PLT
  movq %rax, %r11
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $136, %rsp
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  addq $8, %rsp
  jmp *%r11

  .data
  .p2align 3
  .globl mirval_openssl_slots
  .hidden mirval_openssl_slots
mirval_openssl_slots:
${slots}
  .text
)\");
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
