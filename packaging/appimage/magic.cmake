# Writes the AppImage magic (bytes 41 49 02 at offset 8 of the ELF header, in
# its padding, where the kernel and the ELF readers do not look) into FILE.
file(READ ${FILE} head LIMIT 8 HEX)
if(NOT head MATCHES "^7f454c46")
  message(FATAL_ERROR "${FILE} is not an ELF file")
endif()
execute_process(COMMAND sh -c "printf 'AI\\002' | dd of='${FILE}' bs=1 seek=8 conv=notrunc status=none"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not write the AppImage magic into ${FILE}")
endif()
