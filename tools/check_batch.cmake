# Runs the batch forms of `vornimg decode` and `vornimg encode` on the bundled
# samples with one and with several jobs: every file must come out as the
# single-file form writes it, and a failing input must fail the run without
# keeping the others from being written.
include(${CMAKE_CURRENT_LIST_DIR}/check_common.cmake)
file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR}/single ${OUT_DIR}/one ${OUT_DIR}/three ${OUT_DIR}/encoded)

set(S ${OUT_DIR}/single)
run(0 decode ${SAMPLE} ${S}/testorig.png)
run(0 decode ${PROGRESSIVE_SAMPLE} ${S}/testprog.png)
run(0 decode ${SAMPLE} ${S}/testorig.ppm)
run(0 decode ${PROGRESSIVE_SAMPLE} ${S}/testprog.ppm)
run(0 encode ${S}/testorig.png ${S}/testorig.jpg)
run(0 encode ${S}/testprog.png ${S}/testprog.jpg)

# One job: PNG by default, named after the inputs.
run(0 decode --jobs 1 -o ${OUT_DIR}/one ${SAMPLE} ${PROGRESSIVE_SAMPLE})
expect_same_file(${OUT_DIR}/one/testorig.png ${S}/testorig.png)
expect_same_file(${OUT_DIR}/one/testprog.png ${S}/testprog.png)
expect("${last_output}" "2 files, 0 failed")

# Three jobs with a file that is no image between the good ones.
run(1 decode --jobs 3 --to ppm -o ${OUT_DIR}/three ${SAMPLE} ${NOT_AN_IMAGE} ${PROGRESSIVE_SAMPLE})
expect_same_file(${OUT_DIR}/three/testorig.ppm ${S}/testorig.ppm)
expect_same_file(${OUT_DIR}/three/testprog.ppm ${S}/testprog.ppm)
expect("${last_error}" "${NOT_AN_IMAGE}: not a JPEG, TIFF or VORN file")
expect("${last_output}" "3 files, 1 failed")

# Encode: JPEG streams get .jpg; a missing picture fails alone.
run(1 encode --jobs 3 -o ${OUT_DIR}/encoded ${S}/testorig.png ${OUT_DIR}/missing.png ${S}/testprog.png)
expect_same_file(${OUT_DIR}/encoded/testorig.jpg ${S}/testorig.jpg)
expect_same_file(${OUT_DIR}/encoded/testprog.jpg ${S}/testprog.jpg)
expect("${last_error}" "missing.png")
run(0 encode --jobs 1 --format vorn -o ${OUT_DIR}/encoded ${S}/testorig.png)
if(NOT EXISTS ${OUT_DIR}/encoded/testorig.vorn)
  message(FATAL_ERROR "the proprietary format's file was not named testorig.vorn")
endif()

# Two inputs of the same name would write the same output: the second fails.
run(1 decode --jobs 3 -o ${OUT_DIR}/one ${SAMPLE} ${SAMPLE})
expect("${last_error}" "writes the same output")

# Usage errors.
run(2 decode -o ${OUT_DIR}/absent ${SAMPLE})
run(2 decode --jobs 0 -o ${OUT_DIR}/one ${SAMPLE})
run(2 decode --jobs 2 ${SAMPLE} ${S}/x.png)
run(2 decode --to gif -o ${OUT_DIR}/one ${SAMPLE})
run(2 decode -o ${OUT_DIR}/one)
run(2 decode --passes 2 -o ${OUT_DIR}/one ${SAMPLE})
run(2 encode --jobs 2 ${S}/testorig.png ${S}/x.jpg)
run(2 encode -o ${OUT_DIR}/absent ${S}/testorig.png)
