# One warning set for every target of ours.
function(fendrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                         $<IF:$<CXX_COMPILER_ID:GNU>,-Wshadow=local,-Wshadow-uncaptured-local>
                         -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual)
endfunction()
