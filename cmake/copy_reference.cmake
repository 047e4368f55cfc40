# Puts the pure-Python form of the class, velmora.py, beside a built module:
#   cmake -DSOURCE=<velmora.py> -DDESTINATION=<module dir> -P copy_reference.cmake
file(MAKE_DIRECTORY "${DESTINATION}")
file(COPY_FILE "${SOURCE}" "${DESTINATION}/velmora.py" ONLY_IF_DIFFERENT)
