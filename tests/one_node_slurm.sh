# A one-node Slurm for the cluster recipe's test and benchmark, sourced by
# them (as root): munged on a socket of its own (a munged of the machine,
# if any, is left alone), slurmctld and slurmd with a slurm.conf written
# here (ports 16817/16818, the node `hostname -s`, 2 CPUs), all under the
# scratch folder $scratch. slurm_start starts them and waits until the node
# is idle, or calls fail (which the sourcing script defines) naming the
# daemon that did not start; slurm_stop, set as the EXIT trap, cancels the
# jobs, stops every daemon started by its PID (the last started first) and
# removes the scratch folder.

scratch=$(mktemp -d /tmp/regnolt-slurm.XXXXXX) || fail "no scratch folder"
chmod 755 "$scratch"
pids=()
slurm_stop() {
    # Jobs first, so that no step outlives its slurmd.
    if [ -e "$scratch/slurm.conf" ]; then
        SLURM_CONF=$scratch/slurm.conf timeout 20 scancel --quiet --user=root 2>/dev/null
        sleep 1
    fi
    local i pid
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid=${pids[i]}
        kill "$pid" 2>/dev/null || continue
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$pid" 2>/dev/null && { echo "one_node_slurm: PID $pid still there, KILL" >&2; kill -KILL "$pid"; }
    done
    rm -rf "$scratch"
}

slurm_start() {
    # munged on a socket of its own: a munged of the machine, if any, is left alone.
    mkdir -p "$scratch/munge"
    chown munge:munge "$scratch/munge"
    chmod 755 "$scratch/munge"
    sock=$scratch/munge/socket
    runuser -u munge -- /usr/sbin/munged -F --socket="$sock" --pid-file="$scratch/munge/pid" \
        --log-file="$scratch/munge/log" --seed-file="$scratch/munge/seed" 2>"$scratch/munged.out" &
    pids+=($!)
    for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
    munge -S "$sock" -n 2>/dev/null | unmunge -S "$sock" >/dev/null 2>&1 ||
        fail "munged did not start: $(tail -5 "$scratch/munge/log" "$scratch/munged.out" 2>/dev/null)"
    # munged itself, a child of runuser: stopped before runuser, which then ends.
    munged_pid=$(cat "$scratch/munge/pid" 2>/dev/null)
    [ -n "$munged_pid" ] && kill -0 "$munged_pid" 2>/dev/null || fail "munged wrote no PID file"
    pids+=("$munged_pid")

    node=$(hostname -s)
    conf=$scratch/slurm.conf
    mkdir -p "$scratch/state" "$scratch/spool"
    cat >"$conf" <<CONF
ClusterName=regnolttest
SlurmctldHost=$node
SlurmctldPort=16817
SlurmdPort=16818
AuthType=auth/munge
AuthInfo=socket=$sock
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/ctld.log
SlurmdLogFile=$scratch/d.log
SlurmUser=root
ReturnToService=2
MailProg=/bin/true
NodeName=$node CPUs=2 State=UNKNOWN
PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
    export SLURM_CONF=$conf
    /usr/sbin/slurmctld -D -i -f "$conf" >"$scratch/ctld.out" 2>&1 &
    pids+=($!)
    sleep 1
    kill -0 "${pids[-1]}" 2>/dev/null || fail "slurmctld did not start: $(tail -5 "$scratch/ctld.log" "$scratch/ctld.out" 2>/dev/null)"
    /usr/sbin/slurmd -D -f "$conf" >"$scratch/d.out" 2>&1 &
    pids+=($!)
    idle=
    for _ in $(seq 120); do
        kill -0 "${pids[-1]}" 2>/dev/null || fail "slurmd did not start: $(tail -5 "$scratch/d.log" "$scratch/d.out" 2>/dev/null)"
        state=$(sinfo -h -o %T 2>/dev/null)
        [ "$state" = idle ] && { idle=1; break; }
        sleep 0.5
    done
    [ -n "$idle" ] || fail "the node is not idle after 60 s (${state:-no answer}): $(tail -5 "$scratch/ctld.log" "$scratch/d.log")"
}
