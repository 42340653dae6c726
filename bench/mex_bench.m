% The MEX host under Octave, against Octave's own cost and the Python package:
%
%   octave-cli --norc bench/mex_bench.m MEXDIR OUTPUTSDIR [--rounds N]
%       [--threads 1,2,4,8,all] [--python PYTHON] [--small] [--against DIR]
%
% MEXDIR holds the MEX host (sdpminf_unsteady_subsonic.mex), OUTPUTSDIR the
% MEX file that only returns arrays of the host's sizes (mex_outputs_only,
% bench/mex_outputs_only.c): its call, less the time it takes to write its
% arrays, is Octave's own cost of a call ("own cost"). With --python,
% bench/mex_bench_python.py runs as a coprocess: it makes the case's arrays
% (those of bench/python_bench.py) and times the package's call returning
% complex results (the call, then each complex result, r.src and so on,
% after an untimed call when the thread count is not the one of its call
% before, since its pool is one for the process and the thread counts take
% turns); this script reads the same arrays, in MATLAB's order (each pair at
% the same (i, j, k, l)), for the MEX files. With --against, the MEX host
% of another build, in DIR, is timed too (under another name), beside the
% host, the two in turn first.
%
% The arguments and results are the host's, which mex_outputs_only gives
% (the routine's slots): the case is the wing (40 x 40 receiving points,
% 40 x 40 source-and-doublet and 25 x 40 doublet-only panels), or with
% --small a 10 x 10 one, with every steady matrix 4-D. Each round times, at
% each thread count in turn: one call of the host (and of the other), one
% of mex_outputs_only, and one Python call; the table gives medians over
% the rounds, and "host - own cost" and its ratio to Python, and the host's
% ratio to the other, are medians of each round's difference and ratio. The
% CPU and the load average are printed beside it.
1;

function v = read_doubles(fid, n)
  v = fread(fid, n, 'double');
  if numel(v) ~= n
    error('mex_bench:arrays', 'the arrays file ends early');
  end
end

% One line from the coprocess, waiting for it: its pipe does not block, and a
% read may end inside a line.
function s = coprocess_line(out)
  persistent pending = '';
  waited = tic;
  while isempty(strfind(pending, "\n"))
    [c, n] = fread(out, Inf, 'char=>char');
    if n > 0
      pending = [pending, c'];
      continue;
    end
    if toc(waited) > 600
      error('mex_bench:python', 'no answer from the Python coprocess in 10 minutes');
    end
    fclear(out);
    pause(0.0005);
  end
  cut = strfind(pending, "\n")(1);
  s = pending(1:cut - 1);
  pending = pending(cut + 1:end);
end

% The call of f with every result.
function t = seconds_of(f, n_results, args)
  res = cell(1, n_results);
  t0 = tic;
  [res{:}] = f(args{:});
  t = toc(t0);
end

% mex_outputs_only's call, less the time it took to write its outputs.
function t = own_seconds(f, n_results, args)
  res = cell(1, n_results + 1);
  t0 = tic;
  [res{:}] = f(args{:});
  t = toc(t0) - res{end};
end

args = argv();
if numel(args) < 2
  error('usage: octave-cli --norc bench/mex_bench.m MEXDIR OUTPUTSDIR [options]');
end
mex_dir = args{1};
outputs_dir = args{2};
rounds = 21;
threads_arg = '1,2,4,8,all';
python = '';
against = '';
counts = [40 40 40 40 25 40];
k = 3;
while k <= numel(args)
  switch args{k}
    case '--rounds', rounds = str2double(args{k + 1}); k = k + 2;
    case '--threads', threads_arg = args{k + 1}; k = k + 2;
    case '--python', python = args{k + 1}; k = k + 2;
    case '--small', counts = [10 10 10 10 5 10]; k = k + 1;
    case '--against', against = args{k + 1}; k = k + 2;
    otherwise, error('mex_bench: unknown option %s', args{k});
  end
end
cpus = nproc();
threads = [];
for t = strsplit(threads_arg, ',')
  if strcmp(t{1}, 'all'), threads(end + 1) = cpus; else, threads(end + 1) = str2double(t{1}); end
end
threads = unique(threads);

addpath(outputs_dir);
addpath(mex_dir);
host = @sdpminf_unsteady_subsonic;
own = @mex_outputs_only;
here = fileparts(mfilename('fullpath'));
if ~isempty(against)
  against_dir = tempname();
  mkdir(against_dir);
  copyfile(fullfile(against, 'sdpminf_unsteady_subsonic.mex'), ...
           fullfile(against_dir, 'sdpminf_against.mex'));
  addpath(against_dir);
  other = @sdpminf_against;
end

% The arrays: from the coprocess when there is one, else made here; each
% grid of its point grid's counts, each matrix [mc nc m n] of its set's.
[grids, matrices, n_results] = own();
n_in = numel(grids);
sizes = cell(1, n_in);
for k = 1:n_in
  sizes{k} = counts(2 * grids(k) + (1:2));
  if matrices(k)
    sizes{k} = [counts(1:2), sizes{k}];
  end
end
a = cell(1, n_in);
if ~isempty(python)
  file = [tempname() '.bin'];
  [py_in, py_out, py_pid] = popen2(python, [{fullfile(here, 'mex_bench_python.py'), file}, ...
                                           arrayfun(@num2str, counts, 'UniformOutput', false)]);
  if ~strcmp(coprocess_line(py_out), 'ready')
    error('mex_bench: the Python coprocess did not start');
  end
  fid = fopen(file, 'rb');
  for k = 1:n_in
    s = sizes{k};
    % row-major [m n] or [mc nc m n] into MATLAB's arrays of the same (i, j, k, l)
    v = read_doubles(fid, prod(s));
    a{k} = permute(reshape(v, fliplr(s)), numel(s):-1:1);
  end
  fclose(fid);
  delete(file);
else
  rand('seed', 1);
  for k = 1:n_in
    a{k} = 2 * rand(sizes{k}) - 1;
  end
end
K = 0.5;
M = 0.3;
call = [a, {K, M}];

load_before = fileread('/proc/loadavg');
cpu = 'unknown CPU';
info = fileread('/proc/cpuinfo');
m = regexp(info, 'model name\s*:\s*([^\n]*)', 'tokens', 'once');
if ~isempty(m), cpu = m{1}; end
family = regexp(info, 'cpu family\s*:\s*(\d+)', 'tokens', 'once');
model = regexp(info, '\nmodel\s*:\s*(\d+)', 'tokens', 'once');

% warm up every path once
for t = threads
  seconds_of(host, n_results, [call, {'threads', t}]);
  if ~isempty(against), seconds_of(other, n_results, [call, {'threads', t}]); end
end
own_seconds(own, n_results, call);
n = numel(threads);
t_host = zeros(rounds, n); t_own = zeros(rounds, n); t_py = nan(rounds, n);
t_other = nan(rounds, n);
for r = 1:rounds
  for i = 1:n
    with = [call, {'threads', threads(i)}];
    if ~isempty(against) && mod(r, 2) == 0
      t_other(r, i) = seconds_of(other, n_results, with);
    end
    t_host(r, i) = seconds_of(host, n_results, with);
    if ~isempty(against) && mod(r, 2) == 1
      t_other(r, i) = seconds_of(other, n_results, with);
    end
    t_own(r, i) = own_seconds(own, n_results, call);
    if ~isempty(python)
      fputs(py_in, sprintf('%d\n', threads(i)));
      fflush(py_in);
      t_py(r, i) = str2double(coprocess_line(py_out));
    end
  end
end
if ~isempty(python)
  fputs(py_in, sprintf('\n'));
  fclose(py_in);
  fclose(py_out);
  waitpid(py_pid);
end
load_after = fileread('/proc/loadavg');
if ~isempty(against)
  rmpath(against_dir);
  clear('sdpminf_against');
  confirm_recursive_rmdir(false, 'local');
  rmdir(against_dir, 's');
end

points = prod(reshape(counts, 2, []));  % of each point grid
mc = counts(1); nc = counts(2);
pairs = points(1) * sum(points(2:end));
printf(['%s (family %s, model %s), %d CPUs; %d x %d points, %d pairs; medians of %d ' ...
        'interleaved rounds; load average %s before, %s after\n\n'], cpu, family{1}, model{1}, ...
       cpus, mc, nc, pairs, rounds, strtrim(load_before(1:15)), strtrim(load_after(1:15)));
printf(['| threads | MEX host, ms | own cost (mex_outputs_only), ms | host - own cost, ms | ' ...
        'Python complex call, ms | (host - own cost) / Python |\n']);
printf('|---|---|---|---|---|---|\n');
for i = 1:n
  printf('| %d | %.1f | %.1f | %.1f | %.1f | %.2f |\n', threads(i), 1e3 * median(t_host(:, i)), ...
         1e3 * median(t_own(:, i)), 1e3 * median(t_host(:, i) - t_own(:, i)), ...
         1e3 * median(t_py(:, i)), median((t_host(:, i) - t_own(:, i)) ./ t_py(:, i)));
end
if ~isempty(against)
  printf('\n| threads | MEX host, ms | MEX host of %s, ms | host / other |\n', against);
  printf('|---|---|---|---|\n');
  for i = 1:n
    printf('| %d | %.1f | %.1f | %.3f |\n', threads(i), 1e3 * median(t_host(:, i)), ...
           1e3 * median(t_other(:, i)), median(t_host(:, i) ./ t_other(:, i)));
  end
end
