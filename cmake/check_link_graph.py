#!/usr/bin/env python3
"""Fails when the link graph of the project's targets has a cycle.

  check_link_graph.py <graph file>

The graph file is written at configure time (cmake/OstrelStructure.cmake),
one tab-separated fact per line:

  target  <name>              a target of the project
  alias   <alias>  <name>     <alias> names the target <name>
  link    <name>   <item>     an entry of LINK_LIBRARIES or INTERFACE_LINK_LIBRARIES

An item is a target (by name or alias), possibly wrapped in $<BUILD_INTERFACE:>
or $<LINK_ONLY:>, an installed-only $<INSTALL_INTERFACE:> entry (not part of
the build graph), a directory marker "::@..." that CMake inserts, or something
outside the project (a library name, a path, a flag). An item with any other
generator expression (a condition, say) links every project target it names:
the check may then see a link that some configuration lacks, never miss one.

Exit status: 0 without a cycle, 1 with one (each cycle is printed), 2 when the
file cannot be read.
"""

import re
import sys

_WRAPPERS = ("$<BUILD_INTERFACE:", "$<LINK_ONLY:")
# Separators inside a generator expression; target names contain none of them.
_GENEX_SEPARATORS = re.compile(r"[$<>:,;]+")


class GraphError(Exception):
    pass


def _linked_names(item):
    """The names an item may link in the build tree."""
    while True:
        for wrapper in _WRAPPERS:
            if item.startswith(wrapper) and item.endswith(">"):
                item = item[len(wrapper):-1]
                break
        else:
            break
    if item.startswith("$<INSTALL_INTERFACE:") or item.startswith("::@"):
        return []
    if "$<" in item:
        return [name for name in _GENEX_SEPARATORS.split(item) if name]
    return [item]


def parse(text):
    """Returns {target: [linked project targets in order]}."""
    targets = []
    aliases = {}
    links = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line:
            continue
        fields = line.split("\t")
        kind = fields[0]
        if kind == "target" and len(fields) == 2:
            targets.append(fields[1])
        elif kind == "alias" and len(fields) == 3:
            aliases[fields[1]] = fields[2]
        elif kind == "link" and len(fields) == 3:
            links.append((fields[1], fields[2]))
        else:
            raise GraphError("line %d: cannot read %r" % (number, line))
    graph = {t: [] for t in targets}
    for source, item in links:
        if source not in graph:
            raise GraphError("link from %s, which is not a target" % source)
        for name in _linked_names(item):
            name = aliases.get(name, name)
            if name in graph and name not in graph[source]:
                graph[source].append(name)
    return graph


def find_cycles(graph):
    """One cycle per strongly connected component that has one, each as a list
    of targets that starts and ends with the same target."""
    index = {}
    low = {}
    on_stack = set()
    stack = []
    components = []
    counter = [0]

    # Tarjan's algorithm, iterative so that long chains need no deep recursion.
    for root in graph:
        if root in index:
            continue
        work = [(root, iter(graph[root]))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            advanced = False
            for succ in successors:
                if succ not in index:
                    index[succ] = low[succ] = counter[0]
                    counter[0] += 1
                    stack.append(succ)
                    on_stack.add(succ)
                    work.append((succ, iter(graph[succ])))
                    advanced = True
                    break
                if succ in on_stack:
                    low[node] = min(low[node], index[succ])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                components.append(component)

    cycles = []
    for component in components:
        members = set(component)
        start = min(component)
        if len(component) == 1 and start not in graph[start]:
            continue
        cycles.append(_cycle_through(graph, members, start))
    cycles.sort()
    return cycles


def _cycle_through(graph, members, start):
    """A shortest cycle from start back to itself inside one component."""
    previous = {}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for succ in graph[node]:
                if succ not in members:
                    continue
                if succ == start:
                    path = [start]
                    while node != start:
                        path.append(node)
                        node = previous[node]
                    path.append(start)
                    path.reverse()
                    return path
                if succ not in previous:
                    previous[succ] = node
                    following.append(succ)
        frontier = following
    raise AssertionError("component without a cycle")


def check(text, out):
    """Prints the verdict on the graph text to out; returns the exit status."""
    graph = parse(text)
    cycles = find_cycles(graph)
    for cycle in cycles:
        out.write("link graph: cycle: %s\n" % " -> ".join(cycle))
    if cycles:
        return 1
    edges = sum(len(v) for v in graph.values())
    out.write("link graph: %d targets, %d links between them, no cycle\n"
              % (len(graph), edges))
    return 0


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: check_link_graph.py <graph file>\n")
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            text = f.read()
        return check(text, sys.stdout)
    except (OSError, GraphError) as e:
        sys.stderr.write("link graph: %s\n" % e)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
