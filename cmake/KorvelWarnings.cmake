# Warnings for our own targets: korvel_warnings(target)
function(korvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
