# Compiling eBPF C sources with clang and embedding the objects.

find_program(BPF_CLANG clang REQUIRED)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
                OUTPUT_VARIABLE BPF_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE)

# add_bpf_object(<name> <source> [DEPENDS headers...])
# Compiles <source> to ${CMAKE_CURRENT_BINARY_DIR}/<name>.bpf.o and sets
# <name>_BPF_OBJECT to its path.
function(add_bpf_object name source)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.bpf.o)
  get_filename_component(srcdir ${source} DIRECTORY)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${BPF_CLANG} -target bpfel -O2 -g -Wall -Werror
            -I${srcdir} -I${PROJECT_SOURCE_DIR}/src -I/usr/include/${BPF_MULTIARCH}
            -c ${source} -o ${out}
    DEPENDS ${source} ${ARG_DEPENDS}
    COMMENT "Compiling eBPF object ${name}"
    VERBATIM)
  add_custom_target(${name}_bpf DEPENDS ${out})
  set(${name}_BPF_OBJECT ${out} PARENT_SCOPE)
endfunction()

# embed_bpf_object(<out-var> <name> <symbol>)
# Generates an assembler source that carries the object of add_bpf_object(<name>)
# as the read-only bytes <symbol> .. <symbol>_end, and sets <out-var> to it.
function(embed_bpf_object outvar name symbol)
  set(object ${${name}_BPF_OBJECT})
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${name}_embed.S)
  file(WRITE ${asm}.in
    "  .section .rodata\n"
    "  .balign 8\n"
    "  .globl ${symbol}\n"
    "${symbol}:\n"
    "  .incbin \"${object}\"\n"
    "  .globl ${symbol}_end\n"
    "${symbol}_end:\n"
    "  .section .note.GNU-stack,\"\",@progbits\n")
  configure_file(${asm}.in ${asm} COPYONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${object})
  set(${outvar} ${asm} PARENT_SCOPE)
endfunction()
