"""ccexpkit: the modules of ccexp and ccplot (tools/ccexp, tools/ccplot).

The pure modules (units, keylines, experiment, sweep, stats, flowtrace, checks, analysis) read
files and figures only: they import without root and without the rest. The lab, the links and
the runner start processes in network namespaces; cli reads ccexp's command line.
"""
