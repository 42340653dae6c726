! The Fortran host, through the module's interface (fortran/sdpminf_unsteadyso.f90).
!
! fortran_host REFERENCE-DIGEST WORKED-PAIRS-FILE: the shared digest cases,
! with the matrices as two-dimensional column-major arrays, (Na, Nc) and
! (Nb, Nc); the outputs' digest must be the committed reference digest.
! Every case also goes through the checked interface, with the grids as
! (n, m) arrays, which must give the same bits. It also checks the worked
! pairs (worked_pairs.txt) to the bit, and the layout docs/packaging.md
! gives, that element (s+1, q+1) is the pair of receiving point q and panel
! s: with one steady value of each matrix nonzero, only that element of its
! outputs is.
!
! fortran_host checked: the checked interface gives the bits of the raw
! routine when every shape agrees with the counts, takes an empty panel set
! as zero-size arrays (one each: no aliasing warning under -Wall), and
! refuses each kind of wrong shape with its status and a message naming the
! argument, the outputs left as they were.
!
! fortran_host stop: a transposed matrix without status=, which must stop
! the program.
!
! Each exits 1 on a failure.
! The checked interface's fixture and checks (usage: fortran_host checked,
! fortran_host stop).
module fortran_host_checked
  use, intrinsic :: iso_c_binding, only: c_double, c_int
  use, intrinsic :: iso_fortran_env, only: int64
  use sdpminf_unsteadyso
  implicit none
  private
  public :: checked_checks, checked_stops

  integer(c_int), parameter :: mc = 3, nc = 4, mp = 2, np = 5, md = 1, nd = 3
  integer, parameter :: nq = mc * nc, na = mp * np, nb = md * nd
  real(c_double), parameter :: sentinel = -7.25d0
  real(c_double) :: xc(nc, mc), yc(nc, mc), zc(nc, mc)
  real(c_double) :: xp(np, mp), yp(np, mp), zp(np, mp), nxp(np, mp)
  real(c_double) :: xd(nd, md), yd(nd, md), zd(nd, md)
  real(c_double) :: src(na, nq), dbl(na, nq), dd(nb, nq)
  real(c_double) :: raw_a(na, nq, 4), raw_b(nb, nq, 2), a(na, nq, 4), b(nb, nq, 2)
  real(c_double) :: flow(2) = [2.5d0, 0.4d0]
  integer :: failures = 0

contains

  subroutine fill()
    call random_number(xc); call random_number(yc); call random_number(zc)
    call random_number(xp); call random_number(yp); call random_number(zp)
    call random_number(nxp); call random_number(xd); call random_number(yd)
    call random_number(zd); call random_number(src); call random_number(dbl)
    call random_number(dd)
  end subroutine fill

  ! A transposed matrix without status=: the call must stop the program.
  subroutine checked_stops()
    call fill()
    call sdpminf_unsteady_subsonic_checked(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, &
        transpose(src), dbl, dd, flow, mc, nc, mp, np, md, nd, &
        a(:, :, 1), a(:, :, 2), a(:, :, 3), a(:, :, 4), b(:, :, 1), b(:, :, 2))
    print '(a)', 'the call returned'
    error stop 1
  end subroutine checked_stops

  ! Every check of the checked interface; the number that failed.
  integer function checked_checks()
    call fill()
    call sdpminf_unsteady_subsonic(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src, dbl, dd, &
        flow, mc, nc, mp, np, md, nd, raw_a(:, :, 1), raw_a(:, :, 2), raw_a(:, :, 3), &
        raw_a(:, :, 4), raw_b(:, :, 1), raw_b(:, :, 2))
    call agrees()
    call empty_set()
    call refuses()
    checked_checks = failures
  end function checked_checks


  subroutine fail(what)
    character(len=*), intent(in) :: what
    print '(2a)', 'FAILED: ', what
    failures = failures + 1
  end subroutine fail

  logical function same_bits(x, y)
    real(c_double), intent(in) :: x(:, :, :), y(:, :, :)
    same_bits = all(transfer(x, 0_int64, size(x)) == transfer(y, 0_int64, size(y)))
  end function same_bits

  ! Every shape right: the raw routine's bits, status sdpminf_ok.
  subroutine agrees()
    integer :: st
    a = sentinel
    b = sentinel
    call sdpminf_unsteady_subsonic_checked(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, &
        src, dbl, dd, flow, mc, nc, mp, np, md, nd, &
        a(:, :, 1), a(:, :, 2), a(:, :, 3), a(:, :, 4), b(:, :, 1), b(:, :, 2), status=st)
    if (st /= sdpminf_ok) call fail('the right shapes are refused')
    if (.not. (same_bits(a, raw_a) .and. same_bits(b, raw_b))) &
      call fail('the checked call gives other bits than the raw one')
  end subroutine agrees

  ! No doublet-only panel: zero-size arrays, one for each argument.
  subroutine empty_set()
    real(c_double) :: xd0(0, 0), yd0(0, 0), zd0(0, 0), dd0(0, nq), dd_re0(0, nq), dd_im0(0, nq)
    integer :: st
    a = sentinel
    call sdpminf_unsteady_subsonic_checked(xc, yc, zc, xp, yp, zp, nxp, xd0, yd0, zd0, &
        src, dbl, dd0, flow, mc, nc, mp, np, 0, 0, &
        a(:, :, 1), a(:, :, 2), a(:, :, 3), a(:, :, 4), dd_re0, dd_im0, status=st)
    if (st /= sdpminf_ok .or. .not. same_bits(a, raw_a)) &
      call fail('an empty doublet-only set is refused or gives other bits')
  end subroutine empty_set

  ! Each wrong shape: its status, a message naming the argument, and the
  ! outputs untouched.
  subroutine refuses()
    real(c_double) :: src_t(nq, na), dd_t(nq, nb), xc_t(mc, nc), flow3(3)
    real(c_double) :: untouched_a(na, nq, 4), untouched_b(nb, nq, 2)
    character(len=200) :: msg
    integer :: st, k
    src_t = transpose(src)
    dd_t = transpose(dd)
    xc_t = transpose(xc)
    flow3 = [flow, 0d0]
    do k = 1, 5
      a = sentinel
      b = sentinel
      untouched_a = a
      untouched_b = b
      msg = ''
      select case (k)
      case (1) ! a transposed steady matrix
        call sdpminf_unsteady_subsonic_checked(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, &
            src_t, dbl, dd, flow, mc, nc, mp, np, md, nd, &
            a(:, :, 1), a(:, :, 2), a(:, :, 3), a(:, :, 4), b(:, :, 1), b(:, :, 2), st, msg)
        call refused(st, msg, 'src_steady must be (Na, Nc) = (10, 12), not (12, 10): ' // &
                              'it is transposed')
      case (2) ! a transposed output
        call sdpminf_unsteady_subsonic_checked(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, &
            src, dbl, dd, flow, mc, nc, mp, np, md, nd, &
            a(:, :, 1), a(:, :, 2), a(:, :, 3), a(:, :, 4), dd_t, b(:, :, 2), st, msg)
        call refused(st, msg, 'dd_re must be (Nb, Nc) = (3, 12), not (12, 3): ' // &
                              'it is transposed')
      case (3) ! a grid (mc, nc) instead of (nc, mc)
        call sdpminf_unsteady_subsonic_checked(xc_t, yc, zc, xp, yp, zp, nxp, xd, yd, zd, &
            src, dbl, dd, flow, mc, nc, mp, np, md, nd, &
            a(:, :, 1), a(:, :, 2), a(:, :, 3), a(:, :, 4), b(:, :, 1), b(:, :, 2), st, msg)
        call refused(st, msg, 'xc must be (nc, mc) = (4, 3), not (3, 4): it is transposed')
      case (4) ! counts that do not match the arrays
        call sdpminf_unsteady_subsonic_checked(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, &
            src, dbl, dd, flow, mc, nc, np, mp, md, nd, &
            a(:, :, 1), a(:, :, 2), a(:, :, 3), a(:, :, 4), b(:, :, 1), b(:, :, 2), st, msg)
        call refused(st, msg, 'xp must be (np, mp) = (2, 5), not (5, 2): it is transposed')
      case (5) ! a flow of three elements
        call sdpminf_unsteady_subsonic_checked(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, &
            src, dbl, dd, flow3, mc, nc, mp, np, md, nd, &
            a(:, :, 1), a(:, :, 2), a(:, :, 3), a(:, :, 4), b(:, :, 1), b(:, :, 2), st, msg)
        call refused(st, msg, 'flow must have 2 elements (K, M), not 3')
      end select
      if (.not. (same_bits(a, untouched_a) .and. same_bits(b, untouched_b))) &
        call fail('a refused call wrote its outputs: ' // trim(msg))
    end do
  end subroutine refuses

  subroutine refused(st, msg, want)
    integer, intent(in) :: st
    character(len=*), intent(in) :: msg, want
    if (st /= sdpminf_bad_shape .or. msg /= want) &
      call fail('expected "' // want // '", got "' // trim(msg) // '"')
  end subroutine refused
end module fortran_host_checked

program fortran_host
  use, intrinsic :: iso_c_binding, only: c_double, c_int, c_long, c_char, c_null_char
  use, intrinsic :: iso_fortran_env, only: int64
  use sdpminf_unsteadyso, only: sdpminf_unsteady_subsonic, sdpminf_unsteady_subsonic_checked, &
                                sdpminf_ok
  use fortran_host_checked, only: checked_checks, checked_stops
  implicit none

  interface
    function fortran_case_count() bind(C)
      import :: c_int
      integer(c_int) :: fortran_case_count
    end function
    subroutine fortran_case_make(c, counts, flow, sizes) bind(C)
      import :: c_int, c_double, c_long
      integer(c_int), value :: c
      integer(c_int), intent(out) :: counts(6)
      real(c_double), intent(out) :: flow(2)
      integer(c_long), intent(out) :: sizes(3)
    end subroutine
    subroutine fortran_case_input(k, dst) bind(C)
      import :: c_int, c_double
      integer(c_int), value :: k
      real(c_double), intent(out) :: dst(*)
    end subroutine
    subroutine fortran_case_output(k, v) bind(C)
      import :: c_int, c_double
      integer(c_int), value :: k
      real(c_double), intent(in) :: v(*)
    end subroutine
    function fortran_cases_finish(expect) bind(C)
      import :: c_int, c_char
      character(kind=c_char), intent(in) :: expect(*)
      integer(c_int) :: fortran_cases_finish
    end function
    function fortran_worked_pairs_read(path) bind(C)
      import :: c_int, c_char
      character(kind=c_char), intent(in) :: path(*)
      integer(c_int) :: fortran_worked_pairs_read
    end function
    subroutine fortran_worked_pair_input(k, in) bind(C)
      import :: c_int, c_double
      integer(c_int), value :: k
      real(c_double), intent(out) :: in(15)
    end subroutine
    function fortran_worked_pair_misses(k, out) bind(C)
      import :: c_int, c_double
      integer(c_int), value :: k
      real(c_double), intent(in) :: out(6)
      integer(c_int) :: fortran_worked_pair_misses
    end function
  end interface

  real(c_double), allocatable :: xc(:), yc(:), zc(:), xp(:), yp(:), zp(:), nxp(:)
  real(c_double), allocatable :: xd(:), yd(:), zd(:)
  real(c_double), allocatable :: src_steady(:, :), dbl_steady(:, :), dd_steady(:, :)
  real(c_double), allocatable :: src_re(:, :), src_im(:, :), dbl_re(:, :), dbl_im(:, :)
  real(c_double), allocatable :: dd_re(:, :), dd_im(:, :), checked_a(:, :, :), checked_b(:, :, :)
  real(c_double) :: flow(2)
  integer(c_int) :: counts(6), c
  integer(c_long) :: sizes(3), nq, na, nb
  integer :: layout_errors, pair_misses, pairs, checked_errors, st
  character(len=32) :: expect
  character(len=4096) :: worked

  if (command_argument_count() == 1) then
    call get_command_argument(1, expect)
    if (expect == 'stop') call checked_stops()
    if (expect == 'checked') then
      checked_errors = checked_checks()
      print '(i0, a)', checked_errors, ' failures'
      if (checked_errors /= 0) error stop 1
      stop
    end if
  end if
  if (command_argument_count() /= 2) then
    print '(a)', 'usage: fortran_host REFERENCE-DIGEST WORKED-PAIRS-FILE | checked | stop'
    error stop 2
  end if
  call get_command_argument(1, expect)
  call get_command_argument(2, worked)

  pairs = fortran_worked_pairs_read(trim(worked) // c_null_char)
  pair_misses = 0
  do c = 0, pairs - 1
    call worked_pair(c)
  end do
  print '(a, i0, a, i0, a)', 'worked pairs: ', pairs, ', ', pair_misses, ' outputs wrong'

  layout_errors = 0
  checked_errors = 0
  call layout(3, 4, 2, 3)
  call layout(2, 3, 2, 1)
  do c = 0, fortran_case_count() - 1
    call fortran_case_make(c, counts, flow, sizes)
    nq = sizes(1)
    na = sizes(2)
    nb = sizes(3)
    allocate(xc(nq), yc(nq), zc(nq), xp(na), yp(na), zp(na), nxp(na), xd(nb), yd(nb), zd(nb))
    allocate(src_steady(na, nq), dbl_steady(na, nq), dd_steady(nb, nq))
    allocate(src_re(na, nq), src_im(na, nq), dbl_re(na, nq), dbl_im(na, nq))
    allocate(dd_re(nb, nq), dd_im(nb, nq), checked_a(na, nq, 4), checked_b(nb, nq, 2))
    call fortran_case_input(0, xc)
    call fortran_case_input(1, yc)
    call fortran_case_input(2, zc)
    call fortran_case_input(3, xp)
    call fortran_case_input(4, yp)
    call fortran_case_input(5, zp)
    call fortran_case_input(6, nxp)
    call fortran_case_input(7, xd)
    call fortran_case_input(8, yd)
    call fortran_case_input(9, zd)
    call fortran_case_input(10, src_steady)
    call fortran_case_input(11, dbl_steady)
    call fortran_case_input(12, dd_steady)

    call sdpminf_unsteady_subsonic(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, &
                                   src_steady, dbl_steady, dd_steady, flow, &
                                   counts(1), counts(2), counts(3), counts(4), counts(5), &
                                   counts(6), src_re, src_im, dbl_re, dbl_im, dd_re, dd_im)

    call sdpminf_unsteady_subsonic_checked(grid(xc, counts(1:2)), grid(yc, counts(1:2)), &
        grid(zc, counts(1:2)), grid(xp, counts(3:4)), grid(yp, counts(3:4)), &
        grid(zp, counts(3:4)), grid(nxp, counts(3:4)), grid(xd, counts(5:6)), &
        grid(yd, counts(5:6)), grid(zd, counts(5:6)), src_steady, dbl_steady, dd_steady, flow, &
        counts(1), counts(2), counts(3), counts(4), counts(5), counts(6), &
        checked_a(:, :, 1), checked_a(:, :, 2), checked_a(:, :, 3), checked_a(:, :, 4), &
        checked_b(:, :, 1), checked_b(:, :, 2), status=st)
    if (st /= sdpminf_ok .or. any(bits(checked_a) /= bits(reshape([src_re, src_im, dbl_re, &
        dbl_im], shape(checked_a)))) .or. any(bits(checked_b) /= bits(reshape([dd_re, dd_im], &
        shape(checked_b))))) checked_errors = checked_errors + 1

    call fortran_case_output(0, src_re)
    call fortran_case_output(1, src_im)
    call fortran_case_output(2, dbl_re)
    call fortran_case_output(3, dbl_im)
    call fortran_case_output(4, dd_re)
    call fortran_case_output(5, dd_im)

    deallocate(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady)
    deallocate(src_re, src_im, dbl_re, dbl_im, dd_re, dd_im, checked_a, checked_b)
  end do

  print '(a, i0, a)', 'layout: ', layout_errors, ' elements wrong'
  print '(a, i0, a)', 'checked interface: ', checked_errors, ' cases refused or with other bits'
  if (fortran_cases_finish(trim(expect) // c_null_char) /= 0 .or. layout_errors /= 0 &
      .or. checked_errors /= 0 &
      .or. pairs <= 0 .or. pair_misses /= 0) error stop 1

contains

  ! A grid of counts (m, n) as the checked interface takes it, (n, m).
  function grid(v, mn)
    real(c_double), intent(in) :: v(:)
    integer(c_int), intent(in) :: mn(2)
    real(c_double) :: grid(max(mn(2), 0), max(mn(1), 0))
    grid = reshape(v, shape(grid))
  end function grid

  elemental integer(int64) function bits(x)
    real(c_double), intent(in) :: x
    bits = transfer(x, 0_int64)
  end function bits

  ! Worked pair k, its arrays of one element each.
  subroutine worked_pair(k)
    integer(c_int), intent(in) :: k
    real(c_double) :: in(15), out(6)
    call fortran_worked_pair_input(k, in)
    call sdpminf_unsteady_subsonic(in(1:1), in(2:2), in(3:3), in(4:4), in(5:5), in(6:6), &
                                   in(7:7), in(8:8), in(9:9), in(10:10), in(11:11), &
                                   in(12:12), in(13:13), in(14:15), 1, 1, 1, 1, 1, 1, &
                                   out(1:1), out(2:2), out(3:3), out(4:4), out(5:5), out(6:6))
    pair_misses = pair_misses + fortran_worked_pair_misses(k, out)
  end subroutine worked_pair

  ! nq receiving points against na panels of each set, every steady value
  ! zero but that of receiving point q and panel s of each (1-based): every
  ! output element is zero but element (s, q) of each matrix.
  subroutine layout(nq_, na_, q_, s_)
    integer, intent(in) :: nq_, na_, q_, s_
    real(c_double) :: pts(nq_), pan(na_), st(na_, nq_), dbl(na_, nq_), o(na_, nq_, 6)
    integer :: k, i, j
    pts = [(0.25d0 * i, i = 1, nq_)]
    pan = [(-0.5d0 * i, i = 1, na_)]
    st = 0
    dbl = 0
    st(s_, q_) = 1
    dbl(s_, q_) = 1
    call sdpminf_unsteady_subsonic(pts, pts, pts, pan, pan, pan, pan, pan, pan, pan, &
                                   st, dbl, st, [1.5d0, 0.3d0], nq_, 1, na_, 1, na_, 1, &
                                   o(:, :, 1), o(:, :, 2), o(:, :, 3), o(:, :, 4), o(:, :, 5), &
                                   o(:, :, 6))
    do k = 1, 6
      do j = 1, nq_
        do i = 1, na_
          if ((o(i, j, k) /= 0) .neqv. (i == s_ .and. j == q_)) layout_errors = layout_errors + 1
        end do
      end do
    end do
  end subroutine layout
end program fortran_host
