! A Fortran host: the shared digest cases through the module's interface,
! with the matrices as two-dimensional column-major arrays, (Na, Nc) and
! (Nb, Nc). The outputs' digest must be the committed reference digest.
!
! It also checks the layout docs/packaging.md gives, that element (s+1, q+1) is the
! pair of receiving point q and panel s: src_re(s+1, q+1) must be
! src_steady(s+1, q+1)*cos(phi) and dd_re(t+1, q+1) must be
! dd_steady(t+1, q+1)*(cos(phi) - K*R*sin(phi)), with R and phi of that pair
! computed here (to a loose tolerance: Fortran's cos is not the library's).
!
! usage: fortran_host REFERENCE-DIGEST
program fortran_host
  use, intrinsic :: iso_c_binding, only: c_double, c_int, c_long, c_char, c_null_char
  use sdpminf_unsteadyso, only: sdpminf_unsteady_subsonic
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
  end interface

  real(c_double), allocatable :: xc(:), yc(:), zc(:), xp(:), yp(:), zp(:), nxp(:)
  real(c_double), allocatable :: xd(:), yd(:), zd(:)
  real(c_double), allocatable :: src_steady(:, :), dbl_steady(:, :), dd_steady(:, :)
  real(c_double), allocatable :: src_re(:, :), src_im(:, :), dbl_re(:, :), dbl_im(:, :)
  real(c_double), allocatable :: dd_re(:, :), dd_im(:, :)
  real(c_double) :: flow(2)
  integer(c_int) :: counts(6), c
  integer(c_long) :: sizes(3), nq, na, nb, q, s, t
  integer :: layout_errors, checked
  character(len=32) :: expect

  if (command_argument_count() /= 1) then
    print '(a)', 'usage: fortran_host REFERENCE-DIGEST'
    error stop 2
  end if
  call get_command_argument(1, expect)

  layout_errors = 0
  checked = 0
  do c = 0, fortran_case_count() - 1
    call fortran_case_make(c, counts, flow, sizes)
    nq = sizes(1)
    na = sizes(2)
    nb = sizes(3)
    allocate(xc(nq), yc(nq), zc(nq), xp(na), yp(na), zp(na), nxp(na), xd(nb), yd(nb), zd(nb))
    allocate(src_steady(na, nq), dbl_steady(na, nq), dd_steady(nb, nq))
    allocate(src_re(na, nq), src_im(na, nq), dbl_re(na, nq), dbl_im(na, nq))
    allocate(dd_re(nb, nq), dd_im(nb, nq))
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

    call fortran_case_output(0, src_re)
    call fortran_case_output(1, src_im)
    call fortran_case_output(2, dbl_re)
    call fortran_case_output(3, dbl_im)
    call fortran_case_output(4, dd_re)
    call fortran_case_output(5, dd_im)

    do q = 1, nq
      do s = 1, na
        call check(xc(q) - xp(s), yc(q) - yp(s), zc(q) - zp(s), src_steady(s, q), src_re(s, q), &
                   .false.)
      end do
      do t = 1, nb
        call check(xc(q) - xd(t), yc(q) - yd(t), zc(q) - zd(t), dd_steady(t, q), dd_re(t, q), &
                   .true.)
      end do
    end do

    deallocate(xc, yc, zc, xp, yp, zp, nxp, xd, yd, zd, src_steady, dbl_steady, dd_steady)
    deallocate(src_re, src_im, dbl_re, dbl_im, dd_re, dd_im)
  end do

  print '(a, i0, a, i0, a)', 'layout: ', checked, ' pairs checked, ', layout_errors, ' wrong'
  if (fortran_cases_finish(trim(expect) // c_null_char) /= 0 .or. layout_errors /= 0 &
      .or. checked == 0) error stop 1

contains

  ! One pair of ordinary values (the cases put non-finite, huge and tiny
  ! ones in some places): the real part of its output against the formula.
  subroutine check(dx, dy, dz, steady, got, doublet)
    real(c_double), intent(in) :: dx, dy, dz, steady, got
    logical, intent(in) :: doublet
    real(c_double) :: r, phi, want
    r = sqrt((dx * dx + dy * dy) + dz * dz)
    phi = -flow(1) * (r - flow(2) * dx)
    if (.not. (abs(phi) < 1.0d3 .and. r < 1.0d3 .and. abs(steady) > 1.0d-3 &
               .and. abs(steady) < 1.0d3)) return
    want = steady * cos(phi)
    if (doublet) want = steady * (cos(phi) - flow(1) * r * sin(phi))
    checked = checked + 1
    if (.not. (abs(got - want) <= 1.0d-9 * (1.0d0 + abs(flow(1)) * r) * abs(steady))) &
      layout_errors = layout_errors + 1
  end subroutine check
end program fortran_host
