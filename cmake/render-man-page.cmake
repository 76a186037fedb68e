# Renders the manual page as HTML: cmake -DMANDOC=... -DPAGE=... -DOUTPUT=... -P render-man-page.cmake
execute_process(COMMAND ${MANDOC} -T html ${PAGE} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "mandoc could not render ${PAGE}")
endif()
