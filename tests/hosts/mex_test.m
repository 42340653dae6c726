% The MEX host under Octave:
%
%   octave-cli -f -q mex_test.m MEXDIR SLOTS INPUTS OUTPUTS HELPDIR
%
% The arguments and results come from the routine's slots, which SLOTS
% (written by slot_table) lists: the arguments are the input slots,
% then K and M; the results one complex array per pair of output slots
% (src of src_re and src_im), each of the form of the steady matrix named
% as it (src_steady), or else of the first matrix of its panel set.
%
% First, with HELPDIR (the help file alone) on the path, the call raises
% sdpminf:notBuilt, and the help file's usage names every argument and
% result. Then it runs every digest case of INPUTS (written by mex_cases)
% through the MEX host in
% MEXDIR, with the steady matrices as [Nc, Na] in even cases and 4-D in
% odd ones and empty sets as [] in even cases, and writes the results to
% OUTPUTS for mex_cases to digest; a case whose flow is not subsonic or not
% finite must be refused instead, and writes nothing. Then it checks that
% a problem of many tiles, in points and in panels, gives the bits of one
% receiving point at a time, on any number of threads and for vectors of
% flows, and that every kind of bad argument raises its error. Exits 1 on
% any failure.
1;

function v = take(fid, n)
  v = fread(fid, n, 'double');
  if numel(v) ~= n
    error('mex_test:inputs', 'the inputs file ends early');
  end
end

function n = count(m, k)
  n = 0;
  if m > 0 && k > 0
    n = m * k;
  end
end

% The bits of the real parts (row 1) and the imaginary parts (row 2) of
% each result, one column a flow of n_flows. (Parts taken first: Octave
% makes an indexed or reshaped complex array real when its imaginary parts
% are all zero, which loses the sign of a -0.)
function b = bits(res, n_flows)
  b = cell(2, numel(res));
  for r = 1:numel(res)
    b{1, r} = reshape(typecast(real(res{r})(:), 'uint64'), [], n_flows);
    b{2, r} = reshape(typecast(imag(res{r})(:), 'uint64'), [], n_flows);
  end
end

% The first n results of one call.
function res = call(f, n, varargin)
  res = cell(1, n);
  [res{:}] = f(varargin{:});
end

% Each result has the size of its steady matrix, then the flows.
function check_flow_sizes(what, res, steady, form, n_flows)
  for r = 1:numel(res)
    want = [size(steady{form(r)}), n_flows];
    if ~isequal(size(res{r}), want)
      fail('%s give result %d of size %s, not %s', what, r, mat2str(size(res{r})), mat2str(want));
    end
  end
end

function fail(varargin)
  fprintf(2, 'FAILED: %s\n', sprintf(varargin{:}));
  exit(1);
end

% Whether the MEX host refuses the flow (K, M).
function r = refused(K, M)
  r = ~isfinite(K) || ~isfinite(M) || abs(M) >= 1;
end

% Random inputs on grids of the sizes `dims` (the receiving points', then
% each panel set's): the j-th matrix 4-D where four_d(j), else [Nc, Na].
function a = random_inputs(dims, input_grid, input_matrix, four_d)
  a = cell(1, numel(input_grid));
  j = 0;
  for k = 1:numel(input_grid)
    d = dims{input_grid(k)};
    j = j + input_matrix(k);
    if ~input_matrix(k)
      a{k} = rand(d);
    elseif four_d(j)
      a{k} = rand([dims{1}, d]) - 0.5;
    else
      a{k} = rand(prod(dims{1}), prod(d)) - 0.5;
    end
  end
end

% The call raises an error with this identifier whose message has `part`.
function expect_error(what, id, part, f, varargin)
  try
    f(varargin{:});
  catch err
    if ~strcmp(err.identifier, id) || isempty(strfind(err.message, part))
      fail('%s: expected %s naming "%s", got %s: %s', what, id, part, err.identifier, ...
           err.message);
    end
    return;
  end
  fail('%s raised no error', what);
end

args = argv();
if numel(args) ~= 5
  fail('usage: octave-cli -f -q mex_test.m MEXDIR SLOTS INPUTS OUTPUTS HELPDIR');
end
help_dir = args{5};

% The slots: a line each, "input NAME GRID KIND" or "output NAME GRID", the
% grids in the order of the counts.
grids = {'receiving', 'source_doublet', 'doublet_only'};
inputs = {}; input_grid = []; input_matrix = false(1, 0); outputs = {}; output_grid = [];
for line = strsplit(strtrim(fileread(args{2})), "\n")
  words = strsplit(strtrim(line{1}));
  switch words{1}
    case 'input'
      inputs{end + 1} = words{2};
      input_grid(end + 1) = find(strcmp(grids, words{3}));
      input_matrix(end + 1) = strcmp(words{4}, 'pair');
    case 'output'
      outputs{end + 1} = words{2};
      output_grid(end + 1) = find(strcmp(grids, words{3}));
    otherwise
      fail('the slots have a line "%s"', line{1});
  end
end
names = [inputs, {'K', 'M'}];
n_in = numel(inputs);
n_args = numel(names);
n_grids = max(input_grid);
results = regexprep(outputs(1:2:end), '_re$', '');
n_res = numel(results);
form = zeros(1, n_res);
for r = 1:n_res
  if ~strcmp(outputs{2 * r}, [results{r} '_im']) || output_grid(2 * r - 1) ~= output_grid(2 * r)
    fail('output slots %s and %s are not the parts of one result', outputs{2 * r - 1:2 * r});
  end
  k = find(strcmp(inputs, [results{r} '_steady']), 1);
  if isempty(k)
    k = find(input_matrix & input_grid == output_grid(2 * r), 1);
  end
  form(r) = k;
end

addpath(help_dir);
expect_error('the help file alone', 'sdpminf:notBuilt', 'not built', @sdpminf_unsteady_subsonic, 1);
rmpath(help_dir);
help_text = fileread(fullfile(help_dir, 'sdpminf_unsteady_subsonic.m'));
usage = regexprep(help_text, '\s*\n%\s*', ' ');
usage_of = ['[' strjoin(upper(results), ', ') '] = SDPMINF_UNSTEADY_SUBSONIC(' ...
            strjoin(upper(names), ', ') ')'];
if isempty(strfind(usage, usage_of))
  fail('the help file does not give the usage %s', usage_of);
end
addpath(args{1});
f = @sdpminf_unsteady_subsonic;

% The digest cases.
in = fopen(args{3}, 'rb');
out = fopen(args{4}, 'wb');
c = 0;
while true
  head = fread(in, 2 * n_grids + 2, 'double');
  if isempty(head)
    break;
  end
  n = head(1:2 * n_grids);
  counts = max(n, 0);
  points = zeros(1, n_grids);
  for g = 1:n_grids
    points(g) = count(n(2 * g - 1), n(2 * g));
  end
  K = head(end - 1);
  M = head(end);
  four_d = mod(c, 2) == 1;
  a = cell(1, n_in);
  for k = 1:n_in
    g = input_grid(k);
    dims = counts(2 * g - 1:2 * g)';
    if ~input_matrix(k)
      v = reshape(take(in, points(g)), dims);
    elseif four_d
      v = reshape(take(in, points(1) * points(g)), [counts(1:2)', dims]);
    else
      v = reshape(take(in, points(1) * points(g)), points(1), points(g));
    end
    if isempty(v) && ~four_d
      v = [];
    end
    a{k} = v;
  end
  if refused(K, M)
    id = 'sdpminf:notFinite';
    if all(isfinite([K M]))
      id = 'sdpminf:notSubsonic';
    end
    expect_error(sprintf('case %d', c), id, 'flow 1 of 1', f, a{:}, K, M);
    c = c + 1;
    continue;
  end
  res = cell(1, n_res);
  [res{:}] = f(a{:}, K, M);
  for r = 1:n_res
    if ~isa(res{r}, 'double') || ~iscomplex(res{r}) || ~isequal(size(res{r}), size(a{form(r)}))
      fail('case %d: %s is %s of size %s, not complex double of size %s', c, results{r}, ...
           class(res{r}), mat2str(size(res{r})), mat2str(size(a{form(r)})));
    end
    fwrite(out, real(res{r}), 'double');
    fwrite(out, imag(res{r}), 'double');
  end
  c = c + 1;
end
fclose(in);
fclose(out);

% A problem of many tiles of receiving points (8 a tile) and of panels (at
% most 512 a tile, here 600 of each set) gives the bits of each receiving
% point on its own, on one thread and on several; the first results alone
% are the same as all of them; a vector of flows gives the bits of each
% flow on its own, with the flow dimension after the steady matrix's own.
% The first steady matrix is 4-D, the others [Nc, Na].
rand('seed', 7);
grid_dims = {[37 23], [15 40], [10 60]};
nq = prod(grid_dims{1});
big = random_inputs(grid_dims(1:n_grids), input_grid, input_matrix, [true, false(1, n_in)]);
one = call(f, n_res, big{:}, 3.5, 0.6, 'threads', 1);
one_bits = bits(one, 1);
for threads = [2 3 7 16]
  if ~isequal(bits(call(f, n_res, big{:}, 3.5, 0.6, 'Threads', threads), 1), one_bits)
    fail('%d threads differ from one', threads);
  end
end
if ~isequal(bits(call(f, n_res, big{:}, 3.5, 0.6), 1), one_bits) || ...
   ~isequal(bits(call(f, n_res, big{:}, 3.5, 0.6, 'threads', int32(5)), 1), one_bits)
  fail('the default threads, or 5 given as int32, differ from one');
end
for n = 1:n_res - 1
  if ~isequal(bits(call(f, n, big{:}, 3.5, 0.6), 1), one_bits(:, 1:n))
    fail('the first %d results alone differ from the first %d of %d', n, n, n_res);
  end
end
% each receiving point on its own, its results gathered row by row
by_point = big;
for k = find(input_matrix)
  by_point{k} = reshape(big{k}, nq, []);
end
point_re = cellfun(@(z) zeros(nq, numel(z) / nq), one, 'UniformOutput', false);
point_im = point_re;
a = big;
for q = 1:nq
  for k = find(input_grid == 1)
    a{k} = big{k}(q);
  end
  for k = find(input_matrix)
    a{k} = by_point{k}(q, :);
  end
  got = call(f, n_res, a{:}, 3.5, 0.6);
  for r = 1:n_res
    point_re{r}(q, :) = real(got{r});
    point_im{r}(q, :) = imag(got{r});
  end
end
for r = 1:n_res
  differs = typecast(point_re{r}(:), 'uint64') ~= typecast(real(one{r})(:), 'uint64') | ...
            typecast(point_im{r}(:), 'uint64') ~= typecast(imag(one{r})(:), 'uint64');
  q = find(any(reshape(differs, nq, []), 2), 1);
  if ~isempty(q)
    fail('receiving point %d of %d differs from the same point on its own in %s', q, nq, ...
         results{r});
  end
end
Ks = [3.5 0 -1.25 2];
Ms = [0.6 0 0.3 -0.95];
flows = call(f, n_res, big{:}, Ks, Ms', 'threads', 4);
check_flow_sizes('4 flows', flows, big, form, 4);
flows = bits(flows, 4);
for k = 1:4
  if ~isequal(cellfun(@(b) b(:, k), flows, 'UniformOutput', false), ...
              bits(call(f, n_res, big{:}, Ks(k), Ms(k)), 1))
    fail('flow %d of 4 differs from the same flow on its own', k);
  end
end
% fewer results than there are, as above
flows = call(f, max(n_res - 1, 1), big{:}, 2, [0.1 0.2]);
check_flow_sizes('a scalar K with two Mach numbers', flows, big, form, 2);
if ~isequal(cellfun(@(b) b(:, 2), bits(flows, 2), 'UniformOutput', false), ...
            bits(call(f, numel(flows), big{:}, 2, 0.2), 1))
  fail('a scalar K with two Mach numbers differs from each flow on its own');
end
check_flow_sizes('no flow', call(f, n_res, big{:}, [], []), big, form, 0);

% Bad arguments: each raises its error and names the argument; Octave goes
% on, and the same call then still gives the same bits. The grids are 3 x 4
% points, 2 x 3 and 1 x 5 panels; the steady matrices [Nc, Na] and 4-D in
% turn.
small_dims = {[3 4], [2 3], [1 5]};
good = [random_inputs(small_dims(1:n_grids), input_grid, input_matrix, mod(1:n_in, 2) == 0), ...
        {0.5, 0.3}];
arg = @(name) good{strcmp(names, name)};
before = f(good{:});
bad = {
  % argument, value, identifier
  'xc',         single(arg('xc')),       'sdpminf:badClass'
  'nxp',        int32(arg('nxp')),       'sdpminf:badClass'
  'xd',         true(size(arg('xd'))),   'sdpminf:badClass'
  'dd_steady',  sparse(arg('dd_steady')), 'sdpminf:badClass'
  'K',          {0.5},                   'sdpminf:badClass'
  'M',          '0.3',                   'sdpminf:badClass'
  'yp',         complex(arg('yp'), 1),   'sdpminf:notReal'
  'K',          0.5 + 1i,                'sdpminf:notReal'
  'zc',         rand(3, 4, 2),           'sdpminf:badSize'
  'yc',         rand(4, 3),              'sdpminf:badSize'
  'nxp',        rand(3, 2),              'sdpminf:badSize'
  'zd',         rand(5, 1),              'sdpminf:badSize'
  'src_steady', rand(6, 12),             'sdpminf:badSize'
  'dbl_steady', rand(2, 3, 3, 4),        'sdpminf:badSize'
  'dd_steady',  [],                      'sdpminf:badSize'
  'K',          [0.5 1; 2 3],            'sdpminf:badSize'
  'M',          rand(1, 1, 2),           'sdpminf:badSize'
};
for r = 1:rows(bad)
  a = good;
  a{strcmp(names, bad{r, 1})} = bad{r, 2};
  try
    f(a{:});
    fail('%s as %s raised no error', bad{r, 1}, class(bad{r, 2}));
  catch err
    if ~strcmp(err.identifier, bad{r, 3}) || isempty(strfind(err.message, bad{r, 1}))
      fail('%s: expected %s naming it, got %s: %s', bad{r, 1}, bad{r, 3}, err.identifier, ...
           err.message);
    end
  end
end
% Flows the method does not cover: the error names the flow and its index.
flows = {
  % K, M, identifier, part of the message
  0.5, 1,              'sdpminf:notSubsonic', 'flow 1 of 1 (K = 0.5, M = 1)'
  0.5, -1,             'sdpminf:notSubsonic', 'M is not subsonic'
  0.5, [0.3 0.9 1.3],  'sdpminf:notSubsonic', 'flow 3 of 3 (K = 0.5, M = 1.3)'
  [0 1 2], [0.1 0.2],  'sdpminf:badSize',     'K and M'
  NaN, 0.3,            'sdpminf:notFinite',   'K is not finite'
  [1 Inf], 0.3,        'sdpminf:notFinite',   'flow 2 of 2'
  1, -Inf,             'sdpminf:notFinite',   'M is not finite'
  [1 2], [0.5 NaN],    'sdpminf:notFinite',   'flow 2 of 2'
};
for r = 1:rows(flows)
  expect_error(sprintf('K = %s, M = %s', mat2str(flows{r, 1}), mat2str(flows{r, 2})), ...
               flows{r, 3}, flows{r, 4}, f, good{1:n_in}, flows{r, 1:2});
end
% The option after M.
options = {
  {'threads', 0}, {'threads', 2.5}, {'threads', -1}, {'threads', '2'}, ...
  {'threads', [1 2]}, {'threads', NaN}, {'thread', 2}, {3, 2}
};
for r = 1:numel(options)
  expect_error(sprintf('option %d', r), 'sdpminf:badOption', 'threads', f, good{:}, options{r}{:});
end
% One argument more or fewer, and one result more than there are: the
% messages list the arguments and the results.
listed = sprintf('needs %d arguments (%s)', n_args, strjoin(names, ', '));
expect_error(sprintf('%d arguments', n_args + 1), 'sdpminf:nargin', listed, f, good{:}, 'threads');
expect_error(sprintf('%d arguments', n_args - 1), 'sdpminf:nargin', listed, f, good{1:end - 1});
try
  call(f, n_res + 1, good{:});
  fail('%d results raised no error', n_res + 1);
catch err
  listed = sprintf('at most %d outputs (%s)', n_res, strjoin(results, ', '));
  if ~strcmp(err.identifier, 'sdpminf:nargout') || isempty(strfind(err.message, listed))
    fail('%d results: expected sdpminf:nargout with "%s", got %s: %s', n_res + 1, listed, ...
         err.identifier, err.message);
  end
end
if ~isequal(bits({f(good{:})}, 1), bits({before}, 1))
  fail('the same call gives other bits after the errors');
end
printf(['%d digest cases, the tile, thread and flow checks, %d bad arguments, %d bad flows ' ...
        'and %d bad options: ok\n'], c, rows(bad) + 3, rows(flows), numel(options));
